#include "engine/params/tables.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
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

// Lays the document out flat from nlohmann's SAX events. The DOM of nlohmann
// keeps one of two members with the same name silently; this keeps both, so
// the schema layer can tell a repeat. Members the shape does not read are
// followed only for their nesting depth and leave nothing behind.
class Builder {
public:
    using json = nlohmann::json;
    using Tag = DocumentParts::Tag;
    using Slot = DocumentParts::Slot;

    Builder(std::string_view text, const Shape* shape) : text_(text), root_shape_(shape) {}

    bool null() { return put(Tag::null, {}); }
    bool boolean(bool value) { return put(Tag::boolean, {value ? 1u : 0u, 0}); }
    // nlohmann hands unsigned integers to number_unsigned; only a text with a
    // minus sign comes here, so a 0 here was written "-0", which as a double is -0.
    bool number_integer(json::number_integer_t value) {
        return put_number(value == 0 ? -0.0 : static_cast<double>(value));
    }
    bool number_unsigned(json::number_unsigned_t value) { return put_number(static_cast<double>(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return put_number(value); }
    bool string(std::string& value) {
        if (skipping_) return pass();  // before the text is stored
        return put(Tag::string, stored(value));
    }
    bool binary(json::binary_t&) {
        error_ = "unexpected binary value";
        return false;
    }
    bool start_object(std::size_t) { return open(Tag::object); }
    bool key(std::string& name) {
        if (skipping_) return true;
        Frame& parent = stack_.back();
        const Shape* shape = parent.shape;
        if (shape && !shape->names.empty()) {
            const auto at = std::find(shape->names.begin(), shape->names.end(), name);
            if (at == shape->names.end()) {
                skipping_ = true;
                return true;
            }
            member_shape_ = shape->members ? &shape->members[at - shape->names.begin()] : nullptr;
        } else {
            member_shape_ = shape ? shape->each : nullptr;
        }
        ++parent.count;
        parts_.tags.push_back(Tag::name);
        parts_.slots.push_back(stored(name));
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Tag::array); }
    bool end_array() { return close(); }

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

    DocumentParts take() { return std::move(parts_); }
    const std::string& error() const { return error_; }

private:
    struct Frame {
        std::uint32_t at;     // the container's entry
        std::uint32_t count;  // its items or members so far
        const Shape* shape;
    };

    // A scalar or the end of a container inside a member being passed over.
    bool pass() {
        if (skip_depth_ == 0) skipping_ = false;
        return true;
    }

    bool put_number(double value) { return put(Tag::number, std::bit_cast<Slot>(value)); }

    bool put(Tag tag, Slot slot) {
        if (skipping_) return pass();
        counted_shape();
        parts_.tags.push_back(tag);
        parts_.slots.push_back(slot);
        return true;
    }

    // The shape of the value about to be kept; an array counts it as an item.
    const Shape* counted_shape() {
        if (stack_.empty()) return root_shape_;
        Frame& parent = stack_.back();
        if (parts_.tags[parent.at] == Tag::object) return member_shape_;
        ++parent.count;
        return parent.shape ? parent.shape->each : nullptr;
    }

    Slot stored(const std::string& text) {
        const Slot slot{static_cast<std::uint32_t>(parts_.strings.size()), static_cast<std::uint32_t>(text.size())};
        parts_.strings += text;
        return slot;
    }

    bool open(Tag tag) {
        if (stack_.size() + skip_depth_ >= kMaxDepth) {
            error_ = "recursion limit exceeded";
            return false;
        }
        if (skipping_) {
            ++skip_depth_;
            return true;
        }
        const Shape* shape = counted_shape();
        stack_.push_back(Frame{static_cast<std::uint32_t>(parts_.tags.size()), 0, shape});
        parts_.tags.push_back(tag);
        parts_.slots.push_back({});
        return true;
    }

    bool close() {
        if (skipping_) {
            --skip_depth_;
            return pass();
        }
        const Frame frame = stack_.back();
        stack_.pop_back();
        parts_.slots[frame.at] = Slot{static_cast<std::uint32_t>(parts_.tags.size()), frame.count};
        return true;
    }

    std::string_view text_;
    const Shape* root_shape_;
    DocumentParts parts_;
    std::vector<Frame> stack_;
    // The shape of the value of the member whose name came last.
    const Shape* member_shape_ = nullptr;
    // Passing over a member's value, and how deep inside it.
    bool skipping_ = false;
    std::size_t skip_depth_ = 0;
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
    throw SchemaError(std::string("invalid type: ") + kind_name(value.kind()) + ", expected " + expected);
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

Result<Document> read_json(std::string_view text, const Shape* shape) {
    // Entries and string offsets are 32-bit; no table comes near this.
    if (text.size() > std::numeric_limits<std::uint32_t>::max() / 2) return Error{"the JSON text is too large"};
    // nlohmann skips a leading byte-order mark; a standard document has none.
    if (text.starts_with("\xEF\xBB\xBF")) return Error{"expected value at line 1 column 1"};
    Builder builder(text, shape);
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json, true, false);
    if (!ok) return Error{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
    // nlohmann takes a NUL byte for the end of its input, so whatever follows
    // one after a complete document goes unseen. No NUL belongs in JSON text.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return Error{"trailing characters" + location(text, nul + 1)};
    return Document(builder.take());
}

Fields::Fields(const Json& value, std::span<const std::string_view> known)
    : known_(known), found_(known.size()) {
    if (value.kind() != Json::Kind::object) wrong_type(value, "struct");
    for (const Json& member : value.items()) {
        const auto at = std::find(known.begin(), known.end(), member.name());
        if (at == known.end()) continue;
        const auto k = static_cast<std::size_t>(at - known.begin());
        if (found_[k]) throw SchemaError("duplicate field " + quoted(known[k]));
        found_[k] = member;
    }
}

const Json* Fields::optional(std::string_view name) const {
    for (std::size_t k = 0; k < known_.size(); ++k)
        if (known_[k] == name) return found_[k] ? &*found_[k] : nullptr;
    return nullptr;
}

const Json& Fields::required(std::string_view name) const {
    const Json* value = optional(name);
    if (!value) throw SchemaError("missing field " + quoted(name));
    return *value;
}

Json::Items array(const Json& value) {
    if (value.kind() != Json::Kind::array) wrong_type(value, "a sequence");
    return value.items();
}

double number(const Json& value) {
    if (value.kind() != Json::Kind::number) wrong_type(value, "f64");
    return value.number();
}

std::optional<double> number_or_null(const Json& value) {
    if (value.kind() == Json::Kind::null) return std::nullopt;
    return number(value);
}

std::vector<double> numbers(const Json& value) {
    return each(value, number);
}

std::vector<double> fixed_numbers(const Json& value, std::size_t count) {
    array(value);
    if (value.size() != count)
        throw SchemaError("invalid length " + std::to_string(value.size()) + ", expected an array of length " +
                          std::to_string(count));
    return numbers(value);
}

void check_object(const Json& value) {
    if (value.kind() != Json::Kind::object) wrong_type(value, "a map");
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
