/*
 * Reads and writes the video choices as a JSON file. strict accepts an object only if every known
 * member is valid; read first tries strict, then rebuilds an object member by member from the
 * defaults and keeps each member that strict still accepts. keep merges the record with the file
 * already on disk: the file's per-picture entries and unknown members survive, except for the
 * entries changed through keep_for_picture. bring_back and remembered load the note colour and
 * crop positions stored for the current picture.
 */
#include "app/video/settings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/desktop/folders.hpp"
#include "app/desktop/write_whole.hpp"
#include "app/osc/utf8.hpp"
#include "app/video/utf8.hpp"

namespace corvalune::video {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The position in each array is the enum value: named casts the index, and to_json indexes with
// the value, so the order must match the enums.
constexpr std::array<std::string_view, 3> kThemeNames{"Kelm", "Warm", "Light"};
constexpr std::array<std::string_view, 3> kWayNames{"Eyedropper", "Picker", "Theme"};

bool valid_utf8(std::string_view text) {
    return osc::valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The member of an object by name; null when absent.
const json* member(const json& object, const std::string& name) {
    // Callers only pass objects, because find is used here to look up a member by name.
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A JSON integer that is not negative, written without fraction or exponent.
std::optional<std::uint64_t> whole(const json* value) {
    if (value == nullptr) return std::nullopt;
    // nlohmann keeps non-negative integers as unsigned and negative ones as signed; floats such as
    // 3.0 fall through to nullopt.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

template <typename Name, std::size_t N>
std::optional<Name> named(const json* value, const std::array<std::string_view, N>& names) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i)
        if (text == names[i]) return static_cast<Name>(i);
    return std::nullopt;
}

// Exactly three integers 0..255.
std::optional<Colour> colour_of(const json* value) {
    // Bytes only: 256, -1 and 1.5 all reject the colour.
    if (value == nullptr || !value->is_array() || value->size() != 3) return std::nullopt;
    std::array<std::uint8_t, 3> bytes{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto v = whole(&(*value)[i]);
        if (!v || *v > 255) return std::nullopt;
        bytes[i] = static_cast<std::uint8_t>(*v);
    }
    return Colour{bytes[0], bytes[1], bytes[2]};
}

// A crop position, read leniently: any number is rounded (halves away from
// zero) and clamped to 0..1000; anything else, or nothing, is the middle.
std::int64_t position_of(const json* value) {
    // kMiddle stands for a missing position or one that is not a number; whole numbers are clamped
    // without going through double.
    if (value == nullptr || !value->is_number()) return kMiddle;
    if (value->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value->get<std::uint64_t>(), 1000));
    if (value->is_number_integer()) return std::clamp<std::int64_t>(value->get<std::int64_t>(), 0, 1000);
    // Examples: 2.5 gives 3, -7 gives 0 and 1e9 gives 1000.
    return static_cast<std::int64_t>(std::clamp(std::round(value->get<double>()), 0.0, 1000.0));
}

// Both members are needed; other members of the object are ignored.
std::optional<NoteColour> note_colour_of(const json& value) {
    const auto way = named<Way>(member(value, "way"), kWayNames);
    const auto colour = colour_of(member(value, "colour"));
    if (!way || !colour) return std::nullopt;
    return NoteColour{*way, *colour};
}

// One per-picture entry: an object with a valid way and colour.
std::optional<hand::Kept> kept_of(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto note = note_colour_of(entry);
    if (!note) return std::nullopt;
    // Positions are read leniently, so bad positions never reject an entry, while a bad way or
    // colour does.
    return hand::Kept{position_of(member(entry, "position_tall")), position_of(member(entry, "position_wide")),
                      note->colour, note->way};
}

// Returns false only for a member that is present but not a boolean; when it is absent, out keeps
// its default.
bool flag(const json* value, bool& out) {
    if (value == nullptr) return true;
    if (!value->is_boolean()) return false;
    out = value->get<bool>();
    return true;
}

// The record an object holds when every known member is acceptable; a
// missing member keeps its default, members of other names are ignored.
std::optional<Choices> strict(const json& object) {
    if (!object.is_object()) return std::nullopt;
    Choices c;
    if (const json* v = member(object, "version")) {
        const auto n = whole(v);
        if (!n) return std::nullopt;
        c.version = *n;
    }
    if (const json* v = member(object, "second")) {
        if (!v->is_string()) return std::nullopt;
        c.second = v->get<std::string>();
    }
    if (const json* v = member(object, "theme")) {
        const auto theme = named<ThemeName>(v, kThemeNames);
        if (!theme) return std::nullopt;
        c.theme = *theme;
    }
    if (!flag(member(object, "tag"), c.tag) || !flag(member(object, "card"), c.card) ||
        !flag(member(object, "bar"), c.bar) || !flag(member(object, "landscape"), c.landscape))
        return std::nullopt;
    // Null counts as absent, which is how to_json writes a record with no picture.
    if (const json* v = member(object, "picture"); v != nullptr && !v->is_null()) {
        if (!v->is_string()) return std::nullopt;
        c.picture = fs::path(v->get<std::string>());
    }
    if (const json* v = member(object, "note"); v != nullptr && !v->is_null()) {
        if (!v->is_object()) return std::nullopt;
        c.note = note_colour_of(*v);
        if (!c.note) return std::nullopt;
    }
    // One bad entry rejects the whole object; read's lenient path keeps the good entries.
    if (const json* v = member(object, "colours")) {
        if (!v->is_object()) return std::nullopt;
        for (const auto& [key, entry] : v->items()) {
            auto kept = kept_of(entry);
            if (!kept) return std::nullopt;
            c.colours.emplace(key, *kept);
        }
    }
    return c;
}

json colour_json(const Colour& c) { return json::array({c.r, c.g, c.b}); }

// The object a settings file holds, when its whole text is UTF-8 JSON whose
// value is an object.
std::optional<json> file_object(const fs::path& file) {
    // Rejects unreadable files and text that is not UTF-8 before parsing.
    const auto read = desktop::this_process().read(file);
    if (!read || !valid_utf8(*read)) return std::nullopt;
    const std::string& text = *read;
    // nlohmann skips a leading byte-order mark and stops at a NUL byte, which
    // would let text that is not JSON pass for it.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos) return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so is
    // rejected.
    json value = json::parse(text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    return value;
}

}  // namespace

// Keys in colours come from the picture's native path through a lossy UTF-8 conversion, so a path
// that is not UTF-8 still gives a key.
std::string picture_key(const fs::path& picture) { return utf8::lossy(picture.native()); }

// Returns nullopt when any string is not UTF-8, since nlohmann's dump throws on such strings by
// default; the caller then writes nothing.
std::optional<json> to_json(const Choices& c) {
    if (!valid_utf8(c.second)) return std::nullopt;
    if (c.picture && !valid_utf8(c.picture->native())) return std::nullopt;
    json colours = json::object();
    for (const auto& [key, kept] : c.colours) {
        if (!valid_utf8(key)) return std::nullopt;
        colours[key] = {{"colour", colour_json(kept.colour)},
                        {"position_tall", kept.position_tall},
                        {"position_wide", kept.position_wide},
                        {"way", kWayNames[static_cast<std::size_t>(kept.way)]}};
    }
    json note = nullptr;
    if (c.note)
        note = {{"colour", colour_json(c.note->colour)}, {"way", kWayNames[static_cast<std::size_t>(c.note->way)]}};
    json object = {{"bar", c.bar},
                   {"card", c.card},
                   {"colours", std::move(colours)},
                   {"landscape", c.landscape},
                   {"note", std::move(note)},
                   {"second", c.second},
                   {"tag", c.tag},
                   {"theme", kThemeNames[static_cast<std::size_t>(c.theme)]},
                   {"version", c.version}};
    // Written as null when there is no picture, which strict reads as absent.
    object["picture"] = c.picture ? json(c.picture->native()) : json(nullptr);
    return object;
}

std::string written(const json& object) { return object.dump(2); }

// A non-object gives the defaults. For {"theme": "Dark", "bar": false}, strict fails; then the
// theme is tried, rejected and put back to its default, while bar = false is kept.
Choices Choices::read(const json& object) {
    if (auto c = strict(object)) return std::move(*c);
    if (!object.is_object()) return {};

    // Build up a strictly readable object from the defaults, taking each
    // member that does not spoil it.
    json base = *to_json(Choices{});
    for (const auto& [name, value] : object.items()) {
        // Colours are filtered entry by entry: invalid entries are dropped, and colours that are
        // not an object become empty.
        if (name == "colours") {
            json kept = json::object();
            if (value.is_object()) {
                for (const auto& [key, entry] : value.items())
                    if (kept_of(entry)) kept[key] = entry;
            }
            base["colours"] = std::move(kept);
            continue;
        }
        std::optional<json> replaced;
        if (const auto it = base.find(name); it != base.end()) replaced = std::move(*it);
        base[name] = value;
        // Each member is tried alone against a base that strict accepts, so one bad member cannot
        // spoil the others.
        if (!strict(base)) {
            if (replaced) {
                base[name] = std::move(*replaced);
            } else {
                base.erase(name);
            }
        }
    }
    auto c = strict(base);
    return c ? std::move(*c) : Choices{};
}

// A missing path, an unreadable file or text that is not a JSON object all give the defaults.
Choices Choices::load(const std::optional<fs::path>& file) {
    if (!file) return {};
    const auto object = file_object(*file);
    return object ? read(*object) : Choices{};
}

Choices Choices::load() { return load(choices_file()); }

// Crop positions come from the current picture's stored entry, or are reset to the middle. A note
// colour read from the file wins over the one stored for the picture.
Choices Choices::remembered(const std::optional<fs::path>& file) {
    Choices c = load(file);
    const auto note = c.note;
    c.bring_back();
    if (note) c.note = note;
    return c;
}

Choices Choices::remembered() { return remembered(choices_file()); }

void Choices::keep(const std::optional<fs::path>& file) const {
    if (!file) return;
    const auto old = file_object(*file);

    // What the file holds per picture wins, except for the pictures changed
    // through this record.
    Choices copy = *this;
    // Only valid entries of the file are read here; invalid ones are carried over unchanged below.
    if (old) {
        copy.colours = read(*old).colours;
        for (const auto& key : touched) {
            if (const auto it = colours.find(key); it != colours.end()) copy.colours[key] = it->second;
        }
    }
    // Nothing is written if any string is not UTF-8.
    auto object = to_json(copy);
    if (!object) return;

    if (old) {
        // A file written by a later format keeps its higher number.
        const auto version = whole(member(*old, "version"));
        (*object)["version"] = version ? std::max<std::uint64_t>(*version, 1) : 1;
        // Keys still missing are the file's entries that read dropped; they are kept as they were.
        if (const json* old_colours = member(*old, "colours"); old_colours != nullptr && old_colours->is_object()) {
            json& colours = (*object)["colours"];
            for (const auto& [key, entry] : old_colours->items())
                if (!colours.contains(key)) colours[key] = entry;
        }
        // Top-level members this code does not know are kept, so writing does not lose them.
        for (const auto& [name, value] : old->items())
            if (!object->contains(name)) (*object)[name] = value;
    }
    const std::string text = written(*object);
    // A failed write leaves the file as it was; the choices are forgotten.
    (void)desktop::write_whole(*file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Choices::keep() const { keep(choices_file()); }

// Does nothing without both a picture and a note colour. The key goes into touched so that keep
// writes this entry over the file's copy.
void Choices::keep_for_picture() {
    if (!picture || !note) return;
    std::string key = picture_key(*picture);
    colours[key] = hand::Kept{position_tall, position_wide, note->colour, note->way};
    touched.insert(std::move(key));
}

// With no stored entry for the picture, the note colour is cleared and both positions go back to
// the middle.
void Choices::bring_back() {
    if (picture) {
        if (const auto it = colours.find(picture_key(*picture)); it != colours.end()) {
            note = NoteColour{it->second.way, it->second.colour};
            position_tall = it->second.position_tall;
            position_wide = it->second.position_wide;
            return;
        }
    }
    note.reset();
    position_tall = kMiddle;
    position_wide = kMiddle;
}

// Without the known folder there is no file, and loading and keeping then do nothing.
std::optional<fs::path> choices_file(const desktop::Env& env) {
    const auto folder = desktop::known_folder(false, env);
    if (!folder) return std::nullopt;
    return *folder / "Kelm Music Labs" / "video.json";
}

std::optional<fs::path> choices_file() { return choices_file(desktop::this_process()); }

}  // namespace corvalune::video
