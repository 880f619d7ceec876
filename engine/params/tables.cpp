#include "engine/params/tables.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace corvalune::tables {

namespace {

std::string quoted(std::string_view name) {
    std::string out = "`";
    out += name;
    out += '`';
    return out;
}

// " at line {} column {}" for the character that ends `read` bytes into the
// text (the count includes that character, as the reader counts it).
std::string location(std::string_view text, std::size_t read) {
    read = std::min(read, text.size());
    const std::string_view before = text.substr(0, read);
    const std::size_t lines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last = before.rfind('\n');
    const std::size_t column = last == std::string_view::npos ? read : read - last - 1;
    return " at line " + std::to_string(lines + 1) + " column " + std::to_string(column);
}

// Builds the Json tree from nlohmann's SAX events. The DOM of nlohmann keeps
// one of two members with the same name silently; this keeps both, so the
// schema layer can tell a repeat.
class Builder {
public:
    using json = nlohmann::json;

    bool null() { return put(Json{}); }
    bool boolean(bool value) {
        Json j;
        j.kind = Json::Kind::boolean;
        j.flag = value;
        return put(std::move(j));
    }
    // nlohmann hands unsigned integers to number_unsigned; only a text with a
    // minus sign comes here, so a 0 here was written "-0", which as a double is -0.
    bool number_integer(json::number_integer_t value) {
        return put_number(value == 0 ? -0.0 : static_cast<double>(value));
    }
    bool number_unsigned(json::number_unsigned_t value) { return put_number(static_cast<double>(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return put_number(value); }
    bool string(std::string& value) {
        Json j;
        j.kind = Json::Kind::string;
        j.text = std::move(value);
        return put(std::move(j));
    }
    bool binary(json::binary_t&) {
        error_ = "unexpected binary value";
        return false;
    }
    bool start_object(std::size_t) { return open(Json::Kind::object); }
    bool key(std::string& name) {
        pending_key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::Kind::array); }
    bool end_array() { return close(); }
    explicit Builder(std::string_view text) : text_(text) {}

    bool parse_error(std::size_t read, const std::string&, const nlohmann::detail::exception& e) {
        std::string_view what = e.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag and its
        // "parse error at line 2, column 7: " lead-in; the sentence comes
        // first and the place after it, the same for every error.
        if (!what.empty() && what.front() == '[') {
            const auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        if (what.starts_with("parse error")) {
            const auto colon = what.find(": ");
            if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
        }
        error_ = std::string(what) + location(text_, read);
        return false;
    }

    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    bool put_number(double value) {
        Json j;
        j.kind = Json::Kind::number;
        j.number = value;
        return put(std::move(j));
    }

    bool put(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Json& parent = *stack_.back();
        if (parent.kind == Json::Kind::object) parent.names.push_back(std::move(pending_key_));
        parent.items.push_back(std::move(value));
        return true;
    }

    bool open(Json::Kind kind) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        Json j;
        j.kind = kind;
        if (stack_.empty()) {
            root_ = std::move(j);
            stack_.push_back(&root_);
            return true;
        }
        Json& parent = *stack_.back();
        if (parent.kind == Json::Kind::object) parent.names.push_back(std::move(pending_key_));
        parent.items.push_back(std::move(j));
        // The parent's item vector does not grow while the child is open, so
        // this pointer stays valid until the child closes.
        stack_.push_back(&parent.items.back());
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::string_view text_;
    Json root_;
    std::vector<Json*> stack_;
    std::string pending_key_;
    std::string error_;
};

const char* kind_name(Json::Kind kind) {
    switch (kind) {
        case Json::Kind::null: return "null";
        case Json::Kind::boolean: return "boolean";
        case Json::Kind::number: return "floating point";
        case Json::Kind::string: return "string";
        case Json::Kind::array: return "sequence";
        case Json::Kind::object: return "map";
    }
    return "value";
}

[[noreturn]] void wrong_type(const Json& value, const char* expected) {
    throw SchemaError(std::string("invalid type: ") + kind_name(value.kind) + ", expected " + expected);
}

std::atomic<std::size_t> g_loads{0};

struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<Json> read_json(std::string_view text) {
    // nlohmann skips a leading byte-order mark; a standard document has none.
    if (text.starts_with("\xEF\xBB\xBF")) return Error{"expected value at line 1 column 1"};
    Builder builder(text);
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    if (!ok) return Error{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
    // nlohmann takes a NUL byte for the end of its input, so whatever follows
    // one after a complete document goes unseen. No NUL belongs in JSON text.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return Error{"trailing characters" + location(text, nul + 1)};
    return builder.take();
}

Fields::Fields(const Json& value, std::span<const std::string_view> known)
    : known_(known), found_(known.size(), nullptr) {
    if (value.kind != Json::Kind::object) wrong_type(value, "struct");
    for (std::size_t m = 0; m < value.items.size(); ++m) {
        const auto at = std::find(known.begin(), known.end(), value.names[m]);
        if (at == known.end()) continue;
        const auto k = static_cast<std::size_t>(at - known.begin());
        if (found_[k]) throw SchemaError("duplicate field " + quoted(known[k]));
        found_[k] = &value.items[m];
    }
}

const Json* Fields::optional(std::string_view name) const {
    for (std::size_t k = 0; k < known_.size(); ++k)
        if (known_[k] == name) return found_[k];
    return nullptr;
}

const Json& Fields::required(std::string_view name) const {
    const Json* value = optional(name);
    if (!value) throw SchemaError("missing field " + quoted(name));
    return *value;
}

const std::vector<Json>& array(const Json& value) {
    if (value.kind != Json::Kind::array) wrong_type(value, "a sequence");
    return value.items;
}

double number(const Json& value) {
    if (value.kind != Json::Kind::number) wrong_type(value, "f64");
    return value.number;
}

std::optional<double> number_or_null(const Json& value) {
    if (value.kind == Json::Kind::null) return std::nullopt;
    return number(value);
}

std::vector<double> numbers(const Json& value) {
    const auto& items = array(value);
    std::vector<double> out;
    out.reserve(items.size());
    for (const Json& item : items) out.push_back(number(item));
    return out;
}

std::vector<double> fixed_numbers(const Json& value, std::size_t count) {
    const auto& items = array(value);
    if (items.size() != count)
        throw SchemaError("invalid length " + std::to_string(items.size()) + ", expected an array of length " +
                          std::to_string(count));
    return numbers(value);
}

void check_object(const Json& value) {
    if (value.kind != Json::Kind::object) wrong_type(value, "a map");
}

Result<std::uint8_t> read_key(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (text.empty()) return Error{"cannot parse integer from empty string"};
    if (digits.empty()) return Error{"invalid digit found in string"};
    // Left to right, the first fault decides: "2560x" is too large, "25x"
    // has an invalid digit.
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return Error{"invalid digit found in string"};
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return Error{"number too large to fit in target type"};
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> parse_key(std::string_view text) {
    Result<std::uint8_t> key = read_key(text);
    if (!key) return std::nullopt;
    return key.value();
}

Bracket bracket(std::span<const double> list, double x) {
    const std::size_t n = position(list, x);
    Bracket b;
    if (n == 0 || n >= list.size()) {
        b.lower = n == 0 ? 0 : list.size() - 1;
        b.weight = 0;
    } else {
        b.lower = n - 1;
        b.weight = (x - list[n - 1]) / (list[n] - list[n - 1]);
    }
    b.upper = std::min(b.lower + 1, list.size() - 1);
    return b;
}

bool valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;       // no overlong forms
            if (c == 0xED) hi = 0x9F;       // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;       // no overlong forms
            if (c == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
        } else {
            return false;
        }
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

std::optional<std::string> override_text(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !valid_utf8(value)) return std::nullopt;
    // Only a regular file of sane size: a FIFO or a device could block or never
    // end. Opening without blocking and checking the opened file itself leaves
    // no gap in which the name could change to something else.
    const FileDescriptor file{::open(value, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    const int fd = file.fd;
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) return std::nullopt;
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        // The file may have grown since fstat: keep to the limit all the same.
        if (text.size() > kMaxFileBytes) return std::nullopt;
    }
    if (!valid_utf8(text)) return std::nullopt;
    return text;
}

std::size_t loads() { return g_loads.load(std::memory_order_relaxed); }
void count_load() { g_loads.fetch_add(1, std::memory_order_relaxed); }

}  // namespace corvalune::tables
