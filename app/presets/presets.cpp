/*
 * Turns preset JSON into engine parameter sets and layers. preset_layers parses a text and either
 * walks a "layers" array or treats the whole object as one sound; each sound goes through
 * preset_from_json. preset_from_json starts from an engine preset and works on a copy of the
 * object: migrate_damper rewrites old damper fields, a complete sound drops the base's curves,
 * then apply_curves and apply_knobs lay the file's values on top. built_ins parses the generated
 * texts once, only to list them. Every step stops at the first error and returns it.
 */
#include "app/presets/presets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "app/files/input_file.hpp"
#include "app/presets/builtin_presets.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::app {

namespace {

using nlohmann::json;

// A knob file naming more than this many knobs is taken as a complete sound
// written before some of today's knobs existed.
constexpr std::size_t kCompleteSound = 40;

// The exact count of numbers a curve must have; apply_curves refuses any other count.
constexpr std::size_t kBars = 8;

// The reader's message without nlohmann's "[json.exception.parse_error.101] "
// tag and its "parse error at line 2, column 7: " lead-in, with the place
// after the sentence instead.
std::string json_fault(const json::parse_error& e) {
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
        const auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    std::string place;
    if (what.starts_with("parse error")) {
        const auto colon = what.find(": ");
        if (colon != std::string_view::npos) {
            place = std::string(what.substr(0, colon));
            place.erase(0, std::string_view("parse error").size());
            what.remove_prefix(colon + 2);
        }
    }
    return std::string(what) + place;
}

Result<json> parse_json(std::string_view text) {
    try {
        // Only parse errors become an Error here; any other exception passes through.
        return json::parse(text);
    } catch (const json::parse_error& e) {
        return Error{json_fault(e)};
    }
}

// Gives nullopt for a non-object, a missing key or a value that is not a number; an integer comes
// back as a double.
std::optional<double> number_in(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The numbers of an array, other members dropped; none for a non-array.
std::vector<double> numbers_of(const json& value) {
    std::vector<double> out;
    if (!value.is_array()) return out;
    for (const json& item : value)
        if (item.is_number()) out.push_back(item.get<double>());
    return out;
}

// Files from before "damper_scale" read "damper" linearly and their damper
// curve as offsets of that linear value; today's damper is read squared.
// Rewrites both so that the old file keeps its damping.
void migrate_damper(json& value, double base_damper) {
    json* params = value.contains("params") ? &value["params"] : nullptr;
    // A file that already has damper_scale is current, and nothing is rewritten; this also stops a
    // second pass over an already migrated copy.
    if (params && params->is_object() && params->contains("damper_scale")) return;
    // (A plain flag and value: g++ 12 sees an optional here as maybe unset.)
    bool has_old_damper = false;
    double old_damper = 0.0;
    if (params) {
        if (const std::optional<double> d = number_in(*params, "damper")) {
            has_old_damper = true;
            old_damper = *d;
        }
    }
    std::optional<std::vector<double>> old_bars;
    if (value.contains("curves") && value["curves"].is_object()) {
        const json& curves = value["curves"];
        const auto it = curves.find("damper");
        if (it != curves.end() && it->is_array()) old_bars = numbers_of(*it);
    }
    // Neither an old damper value nor a damper curve: nothing to migrate.
    if (!has_old_damper && !old_bars) return;
    // The linear damper that the old curve's offsets are relative to: the file's own when it names
    // one, else the base's damper.
    double d = base_damper;
    if (has_old_damper) {
        (*params)["damper"] = std::sqrt(num::clamp(old_damper, 0.0, 1.0));
        (*params)["damper_scale"] = 1.0;
        d = old_damper;
    }
    if (old_bars) {
        json bars = json::array();
        const double root = std::sqrt(num::clamp(d, 0.0, 1.0));
        // Each offset is moved into the square-root scale. With d = 0.25 and a bar of 0.11:
        // sqrt(0.36) - sqrt(0.25) = 0.6 - 0.5 = 0.1.
        for (const double b : *old_bars) bars.push_back(std::sqrt(num::clamp(b + d, 0.0, 1.0)) - root);
        value["curves"]["damper"] = std::move(bars);
    }
}

// Missing or non-object "curves" is success. Non-numbers are dropped before the count is checked,
// so an array holding a string fails as too short. The first refusal stops the loop, and curves
// set before it stay set on params.
Status apply_curves(const json& value, Params& params) {
    const auto curves = value.find("curves");
    if (curves == value.end() || !curves->is_object()) return Status::success();
    for (const auto& [knob, bars_json] : curves->items()) {
        const std::vector<double> bars = numbers_of(bars_json);
        if (bars.size() != kBars) {
            return Error{"preset file: the curve of '" + knob + "' must be " + std::to_string(kBars) + " numbers"};
        }
        Bars fixed{};
        std::copy(bars.begin(), bars.end(), fixed.begin());
        if (Status s = params.set_curve(knob, fixed); !s) return s;
    }
    return Status::success();
}

// The knob values of "params", then the defaults that files written before a
// knob existed need to keep their sound: each applies only when the file does
// not name that knob.
Status apply_knobs(const json& knobs, Params& params) {
    const std::size_t n = knobs.size();
    // Complete means more than kCompleteSound members in "params".
    const bool complete = n > kCompleteSound;
    const auto has = [&](std::string_view key) { return knobs.contains(key); };

    // Set before the loop so that damper_drop further down reads 0 for a complete file that does
    // not name tone_match.
    if (complete && !has("tone_match")) {
        if (Status s = params.set("tone_match", 0.0); !s) return s;
    }
    for (const auto& [key, value] : knobs.items()) {
        if (!value.is_number()) return Error{"preset file: '" + key + "' must be a number"};
        double x = value.get<double>();
        // Skipped here because build_model is set from it further down.
        if (key == "size_model") continue;  // applied with the defaults below
        std::string_view name = key;
        // The old name is stored under seed_range.
        if (name == "seed_voice") name = "seed_range";
        // Example: a character of 130 is stored as 100.
        if (name == "character") x = num::min(x, 100.0);
        if (Status s = params.set(name, x); !s) return s;
    }

    bool any_reverb = has("room_size") || has("room");
    for (const auto& [key, value] : knobs.items()) any_reverb = any_reverb || key.starts_with("reverb_");
    constexpr std::string_view kSeedKnobs[] = {"seed_range",   "seed_voice",    "seed_spread", "seed_depth",
                                               "seed_texture", "key_variation", "attractor",   "template"};
    const bool any_seed = std::any_of(std::begin(kSeedKnobs), std::end(kSeedKnobs), has);
    const std::optional<double> size_model = number_in(knobs, "size_model");

    // In table order; a value that depends on another knob reads it as set so far.
    const auto set_if = [&](std::string_view knob, bool when, double value) -> Status {
        if (!when || has(knob)) return Status::success();
        return params.set(knob, value);
    };
    // Reads the value as set so far, so the order of the set_if calls below matters.
    const auto current = [&](std::string_view knob) { return params.get(knob); };
    Status s;
    if (!(s = set_if("purity", complete, 0.0))) return s;
    if (!(s = set_if("seed_knobs", !has("character") && (complete || any_seed), 1.0))) return s;
    if (!(s = set_if("treble_motion", complete, 0.0))) return s;
    if (!(s = set_if("treble_fall", complete, 0.0))) return s;
    // The older name of build_model wins over the new one when a file has both.
    if (size_model) {
        // A plain set, not set_if, so it overwrites any build_model the loop just took from the
        // file.
        if (!(s = params.set("build_model", *size_model))) return s;
    } else if (!(s = set_if("build_model", complete, 0.0))) {
        return s;
    }
    for (const std::string_view knob : {"purity_model", "key_phases", "even_keys", "prompt_model", "top_dampers",
                                        "between_keys", "even_tone"}) {
        if (!(s = set_if(knob, complete, 0.0))) return s;
    }
    if (!(s = set_if("body_low", complete, 1.0))) return s;
    if (!(s = set_if("regulation_model", complete, 0.0))) return s;
    if (!(s = set_if("reverb_character", complete || any_reverb, 0.0))) return s;
    if (!(s = set_if("impact", complete, 0.0))) return s;
    // Reads impact after the line above may have set it. A partial file with impact 2.5 and no
    // measured_strike gets 1.0; a complete file naming neither gets 0.
    if (!(s = set_if("measured_strike", complete || has("impact"), num::min(current("impact"), 1.0)))) return s;
    if (!(s = set_if("strike", complete, 0.0))) return s;
    if (!(s = set_if("release_cutoff", complete, -50.0))) return s;
    if (!(s = set_if("ping", complete, 0.0))) return s;
    if (!(s = set_if("bell", complete, 0.0))) return s;
    if (!(s = set_if("regulation", complete, 0.0))) return s;
    // Only when seed_voice is absent, because the loop has already stored seed_voice as
    // seed_range.
    if (!(s = set_if("seed_range", complete && !has("seed_voice"), 0.0))) return s;
    if (!(s = set_if("resonance_model", complete, 0.0))) return s;
    if (!(s = set_if("stereo_low", complete, 0.35))) return s;
    // Example: a tone_match of 0.5 gives a damper_drop of 5.5.
    if (!(s = set_if("damper_drop", complete, 11.0 * current("tone_match")))) return s;
    if (!(s = set_if("beat_model", complete, 0.0))) return s;
    if (!(s = set_if("ring_model", complete, 0.0))) return s;
    return Status::success();
}

LayerPreset layer_of(const json& element, std::size_t position, Params params) {
    LayerPreset layer;
    layer.params = std::move(params);
    // Without a valid "slot" letter a layer takes its position, capped at 3, so the fifth and
    // later layers all get slot 3.
    layer.slot = static_cast<unsigned>(std::min<std::size_t>(position, 3));
    if (const auto slot = element.find("slot"); slot != element.end() && slot->is_string()) {
        const std::string& letter = slot->get_ref<const std::string&>();
        if (letter.size() == 1 && letter[0] >= 'A' && letter[0] <= 'D') layer.slot = static_cast<unsigned>(letter[0] - 'A');
    }
    // Absent or non-array "channels" means all 16 channels. Example: [1, 3, 17] gives bits 0 and
    // 2, so 0x0005; 17 is ignored.
    std::uint16_t mask = 0xFFFF;
    if (const auto channels = element.find("channels"); channels != element.end() && channels->is_array()) {
        mask = 0;
        for (const json& c : *channels) {
            // Whole numbers only: 3.0 is written as a fraction and skipped, as
            // are negative numbers and anything that is not a number.
            if (c.is_number_unsigned()) {
                const std::uint64_t channel = c.get<std::uint64_t>();
                if (channel >= 1 && channel <= 16) mask = static_cast<std::uint16_t>(mask | (1u << (channel - 1)));
            }
        }
        // A list with no valid channel falls back to all 16, so the mask is never empty.
        if (mask == 0) mask = 0xFFFF;
    }
    layer.channels = mask;
    // A missing or non-number level is 0 dB; anything else is clamped to -40..12.
    layer.level = static_cast<float>(num::clamp(number_in(element, "level").value_or(0.0), -40.0, 12.0));
    std::int64_t octave = 0;
    if (const auto o = element.find("octave"); o != element.end()) {
        // Only a whole number that fits 64 signed bits; 1.0 is a fraction.
        if (o->is_number_unsigned()) {
            const std::uint64_t u = o->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                octave = static_cast<std::int64_t>(u);
        } else if (o->is_number_integer()) {
            octave = o->get<std::int64_t>();
        }
    }
    // Example: 5 gives 3 and -7 gives -3. An unsigned value above the int64 range stays 0.
    layer.octave = static_cast<std::int8_t>(std::clamp<std::int64_t>(octave, -3, 3));
    // A missing delay is 0; anything else is clamped to 0..250.
    layer.delay = static_cast<float>(num::clamp(number_in(element, "delay").value_or(0.0), 0.0, 250.0));
    return layer;
}

// The slot a one-letter "room" names, "A" to "D".
std::optional<unsigned> room_slot(const json& value) {
    const auto room = value.find("room");
    if (room == value.end() || !room->is_string()) return std::nullopt;
    const std::string& letter = room->get_ref<const std::string&>();
    if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'D') return std::nullopt;
    return static_cast<unsigned>(letter[0] - 'A');
}

}  // namespace

const std::vector<BuiltIn>& built_ins() {
    // A function-local static, so the list is built once on the first call; C++ initializes such
    // statics safely under concurrent first calls.
    static const std::vector<BuiltIn> list = [] {
        std::vector<BuiltIn> out;
        out.reserve(BUILT_IN_TEXTS.size());
        for (const std::string_view text : BUILT_IN_TEXTS) {
            Result<json> value = parse_json(text);
            // A built-in text that fails to parse is fatal rather than returned as an error.
            if (!value) fatal("a built-in preset's file: " + value.error());
            const auto text_of = [&](const char* key) {
                const auto it = value->find(key);
                return it != value->end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            // The stored text is the same view held in BUILT_IN_TEXTS, not a copy.
            out.push_back({text_of("name"), text_of("description"), text_of("family"), text});
        }
        return out;
    }();
    return list;
}

Result<Params> preset_from_json(const json& value, std::string_view default_base) {
    std::string base(default_base);
    if (value.is_object()) {
        if (const auto it = value.find("base"); it != value.end() && it->is_string()) base = it->get<std::string>();
    }
    Result<Params> start = params::preset(base);
    // An unknown base fails here, before anything in the object is read.
    if (!start) return start;
    Params params = std::move(start).value();
    if (!value.is_object()) return params;

    // migrate_damper rewrites its argument, so it works on a copy and the caller's value is left
    // untouched.
    json copy = value;
    migrate_damper(copy, params.get("damper"));

    const auto knobs = copy.find("params");
    const bool has_knobs = knobs != copy.end() && knobs->is_object();
    if (has_knobs && knobs->size() > kCompleteSound) {
        // A complete sound brings its own curves: drop the base's.
        const std::vector<Curve> carried = params.curves;
        for (const Curve& c : carried) {
            if (Status s = params.set_curve(PARAMS[c.knob].name, Bars{}); !s) return Error{s.error()};
        }
    }
    // Curves are applied before knobs.
    if (Status s = apply_curves(copy, params); !s) return Error{s.error()};
    if (has_knobs) {
        if (Status s = apply_knobs(*knobs, params); !s) return Error{s.error()};
    }
    return params;
}

Result<Layers> preset_layers(std::string_view text, std::string_view origin, std::string_view default_base) {
    Result<json> value = parse_json(text);
    if (!value) return Error{"invalid " + std::string(origin) + ": " + value.error()};
    const json& root = *value;
    // A root that is not an object takes the single-sound path, where preset_from_json returns the
    // base unchanged.
    const auto list = root.is_object() ? root.find("layers") : root.end();
    Layers out;
    if (root.is_object() && list != root.end() && list->is_array()) {
        // A present but empty "layers" array is an error, not a fallback to one sound.
        if (list->empty()) return Error{std::string(origin) + ": no layers in it"};
        out.layered = true;
        for (std::size_t i = 0; i < list->size(); ++i) {
            const json& element = (*list)[i];
            Result<Params> params = preset_from_json(element, default_base);
            if (!params) return Error{params.error()};
            out.layers.push_back(layer_of(element, i, std::move(params).value()));
        }
        // The room layer defaults to the first one. A "room" letter that no layer's slot matches
        // keeps the first, and when several layers share the slot the first match wins.
        auto room = out.layers.begin();
        if (const std::optional<unsigned> slot = room_slot(root)) {
            const auto named = std::find_if(out.layers.begin(), out.layers.end(),
                                            [&](const LayerPreset& l) { return l.slot == *slot; });
            if (named != out.layers.end()) room = named;
        }
        room->room = true;
        return out;
    }
    Result<Params> params = preset_from_json(root, default_base);
    if (!params) return Error{params.error()};
    LayerPreset only;
    only.params = std::move(params).value();
    // The single layer keeps the defaults: slot 0, all channels, no offset, and it owns the room.
    only.room = true;
    out.layers.push_back(std::move(only));
    return out;
}

Result<Layers> load_preset_layers(const std::filesystem::path& path, std::string_view default_base) {
    const std::string shown = path.string();
    // A read failure is wrapped with the path; parse errors get their prefix from preset_layers.
    Result<std::string> text = read_file(path);
    if (!text) return Error{"cannot read preset file " + shown + ": " + text.error()};
    return preset_layers(*text, "preset file " + shown, default_base);
}

}  // namespace corvalune::app
