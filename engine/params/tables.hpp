#pragma once
// What every measured table shares: the JSON reader with its schema helpers,
// the position search that places a velocity, key or frequency in a list, and
// the process-wide slots that hold each table once it is loaded.
//
// A slot is loaded on the first call of its accessor, exactly once per process:
// the override variable (if any) may name a file whose text replaces the
// embedded one; a text that fails to parse leaves the table absent, silently.
// Loaded tables are never freed, so a pointer handed out stays valid until the
// process ends, and reading one takes no lock.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune::tables {

// ---------------------------------------------------------------------------
// JSON reading

// What a schema reads of a document, so that the reader can pass over the
// rest without keeping it: a replacement file is outside input, and a member
// that no schema names must cost no memory however large it is.
struct Shape {
    // An object read member by member: the names read. Every other member is
    // passed over. Empty: every member is kept (a map, or not an object).
    std::span<const std::string_view> names{};
    // The shape of each named member, beside names; null: each is kept whole.
    const Shape* members = nullptr;
    // The shape of every item of an array, or of every member of an object
    // whose names are empty; null: each is kept whole.
    const Shape* each = nullptr;
};

class Document;

// One value of a parsed document: a small handle, valid while its Document
// stays where it is. Objects keep their members in document order, repeated
// names included: whether a repeat is an error depends on the schema (a table
// member named twice is; a key repeated in a map of notes keeps the later one).
class Json {
public:
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
    class Items;

    Kind kind() const;
    bool flag() const;
    double number() const;
    std::string_view text() const;
    // The items of an array or the members of an object; 0 for other kinds.
    std::size_t size() const;
    // The items of an array, or the member values of an object, in document
    // order; nothing for other kinds.
    Items items() const;
    // The name of an object's member, asked of its value; empty otherwise.
    std::string_view name() const;

private:
    friend class Document;
    Json(const Document* doc, std::uint32_t at) : doc_(doc), at_(at) {}
    static std::uint32_t after(const Document* doc, std::uint32_t at);
    const Document* doc_;
    std::uint32_t at_;
};

// The storage of a Document, as the reader fills it.
struct DocumentParts {
    // The value kinds, and the name of an object member just before its value.
    enum class Tag : std::uint8_t { null, boolean, number, string, array, object, name };
    // A number's bits; for a string or a name, its place in `strings` (offset,
    // length); for an array or an object, the entry after its last one and
    // its count of items or members; for a boolean, the flag in a.
    struct Slot {
        std::uint32_t a = 0;
        std::uint32_t b = 0;
    };
    std::vector<Tag> tags;
    std::vector<Slot> slots;
    std::string strings;
};

// A parsed JSON document laid out flat, one 9-byte entry per value and per
// member name in document order, so that many small values (a long array of
// zeros, of empty arrays) cost a small multiple of their text, not a node
// with its own allocations each.
class Document {
public:
    explicit Document(DocumentParts parts) : parts_(std::move(parts)) {}
    Json root() const { return Json(this, 0); }
    // Values and member names kept; a test hook for what the reader passed over.
    std::size_t entries() const { return parts_.tags.size(); }

private:
    friend class Json;
    using Tag = DocumentParts::Tag;

    Tag tag(std::uint32_t at) const { return parts_.tags[at]; }
    const DocumentParts::Slot& slot(std::uint32_t at) const { return parts_.slots[at]; }
    bool container(std::uint32_t at) const { return tag(at) == Tag::array || tag(at) == Tag::object; }
    // The entry after the value at `at` and everything inside it.
    std::uint32_t after(std::uint32_t at) const { return container(at) ? slot(at).a : at + 1; }
    std::string_view string_at(std::uint32_t at) const {
        return {parts_.strings.data() + slot(at).a, slot(at).b};
    }

    DocumentParts parts_;
};

class Json::Items {
public:
    class Iterator {
    public:
        Json operator*() const { return Json(doc_, object_ ? at_ + 1 : at_); }
        Iterator& operator++() {
            at_ = Json::after(doc_, object_ ? at_ + 1 : at_);
            return *this;
        }
        bool operator==(const Iterator& other) const { return at_ == other.at_; }

    private:
        friend class Items;
        Iterator(const Document* doc, std::uint32_t at, bool object) : doc_(doc), at_(at), object_(object) {}
        const Document* doc_;
        std::uint32_t at_;  // an item, or the name before a member's value
        bool object_;
    };

    Iterator begin() const { return {doc_, first_, object_}; }
    Iterator end() const { return {doc_, last_, object_}; }

private:
    friend class Json;
    Items(const Document* doc, std::uint32_t first, std::uint32_t last, bool object)
        : doc_(doc), first_(first), last_(last), object_(object) {}
    const Document* doc_;
    std::uint32_t first_, last_;
    bool object_;
};

inline Json::Kind Json::kind() const { return static_cast<Kind>(doc_->tag(at_)); }
inline bool Json::flag() const { return kind() == Kind::boolean && doc_->slot(at_).a != 0; }
inline double Json::number() const {
    return kind() == Kind::number ? std::bit_cast<double>(doc_->slot(at_)) : 0.0;
}
inline std::string_view Json::text() const {
    return kind() == Kind::string ? doc_->string_at(at_) : std::string_view{};
}
inline std::size_t Json::size() const { return doc_->container(at_) ? doc_->slot(at_).b : 0; }
inline Json::Items Json::items() const {
    if (!doc_->container(at_)) return Items(doc_, at_, at_, false);
    return Items(doc_, at_ + 1, doc_->slot(at_).a, kind() == Kind::object);
}
inline std::string_view Json::name() const {
    if (at_ == 0 || doc_->tag(at_ - 1) != Document::Tag::name) return {};
    return doc_->string_at(at_ - 1);
}
inline std::uint32_t Json::after(const Document* doc, std::uint32_t at) { return doc->after(at); }

// Deeper nesting than this is refused, so a hostile file cannot exhaust the
// stack; it counts inside members passed over too.
inline constexpr std::size_t kMaxDepth = 64;

// One standard JSON document, surrounded by nothing but blanks, tabs, carriage
// returns and line feeds. Numbers become doubles; a number too large for a
// double is an error. Messages carry " at line {} column {}" where known.
// With a shape, members the shape does not read are checked as JSON and
// passed over without being kept.
Result<Document> read_json(std::string_view text, const Shape* shape = nullptr);

// The schema layer throws SchemaError; parse() turns it into an error text.
struct SchemaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The members of one schema object. Names outside `known` are skipped; a known
// name given twice is "duplicate field `{}`", a required one that is missing
// "missing field `{}`". The values stay valid while the Fields lives.
class Fields {
public:
    Fields(const Json& value, std::span<const std::string_view> known);
    const Json& required(std::string_view name) const;
    const Json* optional(std::string_view name) const;

private:
    std::span<const std::string_view> known_;
    std::vector<std::optional<Json>> found_;
};

// The items of an array; refuses any other kind.
Json::Items array(const Json& value);
double number(const Json& value);
std::optional<double> number_or_null(const Json& value);
std::vector<double> numbers(const Json& value);
// An array of exactly `count` numbers ("invalid length {}, expected {}").
std::vector<double> fixed_numbers(const Json& value, std::size_t count);
// Refuses anything but an object where a schema wants a map (of notes by key).
void check_object(const Json& value);

// An array read item by item, into a list allocated once at its length.
template <typename Read>
auto each(const Json& value, Read read) {
    const Json::Items items = array(value);
    std::vector<std::decay_t<std::invoke_result_t<Read&, const Json&>>> out;
    out.reserve(value.size());
    for (const Json& item : items) out.push_back(read(item));
    return out;
}

// A "notes" map whose notes are layers of entries, each entry null or an
// array of `width` numbers that make() turns into an Entry. Notes go by key
// text; a key text given twice keeps the later note.
template <typename Entry, typename Make>
std::map<std::string, std::vector<std::vector<std::optional<Entry>>>, std::less<>> layered_notes(
    const Json& notes, std::size_t width, Make make) {
    check_object(notes);
    std::map<std::string, std::vector<std::vector<std::optional<Entry>>>, std::less<>> by_text;
    auto read_entry = [&](const Json& entry) -> std::optional<Entry> {
        if (entry.kind() == Json::Kind::null) return std::nullopt;
        return make(fixed_numbers(entry, width));
    };
    for (const Json& note : notes.items()) {
        auto layers = each(note, [&](const Json& layer) { return each(layer, read_entry); });
        by_text.insert_or_assign(std::string(note.name()), std::move(layers));
    }
    return by_text;
}

// Reads text as JSON, keeping what the shape reads, and hands the document to
// decode, which may throw SchemaError; either failure becomes the error text.
template <typename T, typename Decode>
Result<T> parse(std::string_view text, const Shape& shape, Decode decode) {
    Result<Document> doc = read_json(text, &shape);
    if (!doc) return Error{doc.error()};
    try {
        return decode(doc.value().root());
    } catch (const SchemaError& e) {
        return Error{e.what()};
    }
}

// A MIDI key written in decimal: an optional '+', then digits, at most 255.
std::optional<std::uint8_t> parse_key(std::string_view text);
// The same as an error text, for the tables where a bad key is an error:
// the message of the number reader ("invalid digit found in string", ...).
Result<std::uint8_t> read_key(std::string_view text);

// ---------------------------------------------------------------------------
// Position search

// The halving search every table look-up uses. at_least(i) says whether the
// sought value is >= entry i. For an ascending list the result is the number
// of entries <= x: 0 below the first, length at or above the last, p between
// entries p - 1 and p. Lists that are not ascending still give a fixed answer
// inside 0..length, and a NaN (never >= anything) lands at 0.
template <typename AtLeast>
std::size_t position(std::size_t length, AtLeast at_least) {
    if (length == 0) return 0;
    std::size_t size = length;
    std::size_t base = 0;
    while (size > 1) {
        const std::size_t half = size / 2;
        const std::size_t mid = base + half;
        if (at_least(mid)) base = mid;
        size -= half;
    }
    return at_least(base) ? base + 1 : base;
}

inline std::size_t position(std::span<const double> list, double x) {
    return position(list.size(), [&](std::size_t i) { return x >= list[i]; });
}

// Where x sits in a list: lower index, upper index (lower + 1, or lower at the
// ends) and the weight of the upper one; x outside the list clamps to an end.
struct Bracket {
    std::size_t lower = 0;
    std::size_t upper = 0;
    double weight = 0;
};
// list must not be empty.
Bracket bracket(std::span<const double> list, double x);

// ---------------------------------------------------------------------------
// Embedded texts and slots

enum class Embedded {
    voicing,
    voicing_top,
    voicing_every,
    strike,
    regulation,
    top_level,
    tone_match,
    tone_even,
    ping,
    ring_tone,
    ring,
    residual,
};

// The text built into the program for a slot.
std::string_view embedded(Embedded which);

// The text of the file named by the variable, when the variable is set to
// valid UTF-8 and names a regular file of at most kMaxFileBytes that reads
// whole as valid UTF-8; nullopt otherwise (the caller then uses the embedded
// text). The limit leaves a wide margin over real tables (the largest embedded
// one is under 1 MB) while a hostile file stays a few MiB of reading.
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
std::optional<std::string> override_text(const char* variable);

bool valid_utf8(std::string_view text);

// How many slot loads this process has run (each loads once); a test hook.
std::size_t loads();
void count_load();

// Loads a slot from its variable (or the embedded text) with parse. The table
// is allocated once and never freed; nullptr stands for absent.
template <typename T, typename Parse>
const T* load(const char* variable, Embedded which, Parse parse) {
    count_load();
    const std::optional<std::string> file = variable ? override_text(variable) : std::nullopt;
    Result<T> table = parse(file ? std::string_view(*file) : embedded(which));
    if (!table) return nullptr;
    return new T(std::move(table).value());
}

// A derived slot: absent when its source is.
template <typename T, typename Derive>
const T* derive(const T* source, Derive derivation) {
    count_load();
    if (!source) return nullptr;
    return new T(derivation(*source));
}

}  // namespace corvalune::tables
