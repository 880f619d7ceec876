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
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune::tables {

// ---------------------------------------------------------------------------
// JSON reading

// A parsed JSON value. Objects keep their members in document order, repeated
// names included: whether a repeat is an error depends on the schema (a table
// member named twice is; a key repeated in a map of notes keeps the later one).
struct Json {
    enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool flag = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;         // array elements, or object member values
    std::vector<std::string> names;  // object member names, beside items
};

// Deeper nesting than this is refused, so a hostile file cannot exhaust the stack.
inline constexpr std::size_t kMaxDepth = 64;

// One standard JSON document, surrounded by nothing but blanks, tabs, carriage
// returns and line feeds. Numbers become doubles; a number too large for a
// double is an error. Messages carry " at line {} column {}" where known.
Result<Json> read_json(std::string_view text);

// The schema layer throws SchemaError; parse() turns it into an error text.
struct SchemaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The members of one schema object. Names outside `known` are skipped; a known
// name given twice is "duplicate field `{}`", a required one that is missing
// "missing field `{}`".
class Fields {
public:
    Fields(const Json& value, std::span<const std::string_view> known);
    const Json& required(std::string_view name) const;
    const Json* optional(std::string_view name) const;

private:
    std::span<const std::string_view> known_;
    std::vector<const Json*> found_;
};

const std::vector<Json>& array(const Json& value);
double number(const Json& value);
std::optional<double> number_or_null(const Json& value);
std::vector<double> numbers(const Json& value);
// An array of exactly `count` numbers ("invalid length {}, expected {}").
std::vector<double> fixed_numbers(const Json& value, std::size_t count);
// Refuses anything but an object where a schema wants a map (of notes by key).
void check_object(const Json& value);

// A "notes" map whose notes are layers of entries, each entry null or an
// array of `width` numbers that make() turns into an Entry. Notes go by key
// text; a key text given twice keeps the later note.
template <typename Entry, typename Make>
std::map<std::string, std::vector<std::vector<std::optional<Entry>>>, std::less<>> layered_notes(
    const Json& notes, std::size_t width, Make make) {
    check_object(notes);
    std::map<std::string, std::vector<std::vector<std::optional<Entry>>>, std::less<>> by_text;
    for (std::size_t m = 0; m < notes.items.size(); ++m) {
        std::vector<std::vector<std::optional<Entry>>> layers;
        for (const Json& layer : array(notes.items[m])) {
            auto& out = layers.emplace_back();
            for (const Json& entry : array(layer)) {
                if (entry.kind == Json::Kind::null) {
                    out.emplace_back();
                } else {
                    out.emplace_back(make(fixed_numbers(entry, width)));
                }
            }
        }
        by_text.insert_or_assign(notes.names[m], std::move(layers));
    }
    return by_text;
}

// Reads text as JSON and hands the document to decode, which may throw
// SchemaError; either failure becomes the error text.
template <typename T, typename Decode>
Result<T> parse(std::string_view text, Decode decode) {
    Result<Json> json = read_json(text);
    if (!json) return Error{json.error()};
    try {
        return decode(json.value());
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
// text).
inline constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;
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
