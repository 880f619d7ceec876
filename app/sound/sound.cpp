/*
 * Defines the shared sound option group and turns its parsed text into a SoundArgs, then into
 * parameters and an engine. read_sound_args() expects a Given that opts::check() has already
 * passed. SoundArgs::chosen() resolves the preset into layers, or into nullopt for an engine
 * preset. The caller's parameters then get adjust(), which applies the Piano, Style and Space
 * choices, --set and --curve in that order. EngineSpec::build() sets dynamics on a copy of the
 * parameters and creates the SynthEngine.
 */
#include "app/sound/sound.hpp"

#include <algorithm>
#include <array>

#include "engine/params/selections.hpp"
#include "engine/stream/synth_engine.hpp"

namespace corvalune::app {

namespace {

// Position in this array is the Quality value: name_of() and read_sound_args() convert between the
// two by index.
constexpr std::array<opts::Choice, 3> kQualities = {{
    {"draft", ""},
    {"regular", "Regular quality: about a third of the time of final (high quality)"},
    {"final", ""},
}};

// Spec indexes, in listing order.
enum : std::size_t { kPreset, kPresetFile, kPiano, kStyle, kSpace, kSet, kCurve, kQuality, kSeed, kVerbose };

// The order must match the index enum above, because read_sound_args() reads each option through
// o[kPreset] and the like. preset, quality and seed carry fallbacks, so one() never returns
// nullopt for them. verbose has no value name and so is a flag.
const std::array<opts::Spec, 10> kSoundOptions = {{
    {.short_name = 'p',
     .long_name = "preset",
     .value_name = "PRESET",
     .help = "Built-in preset (\"Brivelle\" is `default`)",
     .fallback = "default",
     .text = true},
    {.long_name = "preset-file",
     .value_name = "PRESET_FILE",
     .help = "Preset file (JSON: {\"base\": \"<preset>\", \"params\": {\"name\": value, ...}}); applied after "
             "--preset (or the file's base) and before --set"},
    {.long_name = "piano",
     .value_name = "PIANO",
     .help = "A choice of the Piano list (the full product's `corvalune-cli selections` lists them): sets the "
             "Build and Character knobs. The Piano, Style and Space choices apply after the preset and before "
             "--set",
     .text = true},
    {.long_name = "style",
     .value_name = "STYLE",
     .help = "A choice of the Style list: sets the Hammer, Strike, Strings, Sustain and Body knobs",
     .text = true},
    {.long_name = "space",
     .value_name = "SPACE",
     .help = "A choice of the Space list: sets the microphones and the reverb",
     .text = true},
    {.long_name = "set",
     .value_name = "KEY=VALUE",
     .help = "Override a preset parameter (key=value); repeatable",
     .repeatable = true,
     .text = true},
    {.long_name = "curve",
     .value_name = "KNOB=B1,...,B8",
     .help = "A knob's curve along the keyboard: eight bars, on C1 to C8, each the knob's shift on the keys there "
             "(hardness, aftersound, sustain, velocity_brightness, knock); repeatable",
     .repeatable = true,
     .text = true},
    {.short_name = 'q',
     .long_name = "quality",
     .value_name = "QUALITY",
     .fallback = "final",
     .choices = kQualities,
     .text = true},
    {.long_name = "seed",
     .value_name = "SEED",
     .help = "Seed for randomized variation (tuning scatter, body modes)",
     .fallback = "1"},
    {.short_name = 'v', .long_name = "verbose"},
}};

// An absent choice changes nothing. The list's name is lowercased in ASCII for the message, so
// "Piano" is reported as "no piano called ...".
Status apply_choice(const selections::Selector& list, const std::optional<std::string>& choice, Params& params) {
    if (!choice) return Status::success();
    const selections::Choice* found = list.find(*choice);
    if (found == nullptr) {
        std::string name(list.name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        return Error{"no " + name + " called '" + *choice + "' (see `corvalune-cli selections`)"};
    }
    list.apply(*found, params);
    return Status::success();
}

}  // namespace

std::string_view name_of(Quality quality) {
    // Valid only for the three enum values, which index kQualities directly.
    return kQualities[static_cast<std::size_t>(quality)].name;
}

std::span<const opts::Choice> quality_choices() {
    return kQualities;
}

std::string preset_id(std::string_view text) {
    // Compares plain keys, so spellings such as "bri velle" also map to "default". Other names,
    // "Default" included, are kept exactly as written.
    if (selections::plain(text) == selections::plain(kInstrumentName)) return "default";
    return std::string(text);
}

// Built-ins are matched by plain key. With a preset file, the base is "default" when the name is a
// built-in, and the --preset text otherwise. Without a file, a built-in gives its own layers. Any
// other name gives nullopt and is left to the engine presets.
Result<std::optional<Layers>> SoundArgs::chosen() const {
    const std::vector<BuiltIn>& list = built_ins();
    const std::string key = selections::plain(preset);
    const auto built_in =
        std::find_if(list.begin(), list.end(), [&](const BuiltIn& b) { return selections::plain(b.name) == key; });
    const bool found = built_in != list.end();
    if (preset_file) {
        Result<Layers> layers = load_preset_layers(*preset_file, found ? std::string_view("default") : preset);
        if (!layers) return Error{layers.error()};
        return std::optional<Layers>(std::move(layers).value());
    }
    if (found) {
        Result<Layers> layers = preset_layers(built_in->text, built_in->name, "default");
        if (!layers) return Error{layers.error()};
        return std::optional<Layers>(std::move(layers).value());
    }
    return std::optional<Layers>();
}

// Each step stops at the first failure and returns it. Steps already applied stay in params.
Status SoundArgs::adjust(Params& params) const {
    if (Status s = apply_choice(selections::PIANO_LIST, piano, params); !s) return s;
    if (Status s = apply_choice(selections::STYLE_LIST, style, params); !s) return s;
    if (Status s = apply_choice(selections::SPACE_LIST, space, params); !s) return s;
    for (const std::string& text : sets) {
        if (Status s = params.apply_override(text); !s) return s;
    }
    for (const std::string& text : curves) {
        if (Status s = params.apply_curve(text); !s) return s;
    }
    return Status::success();
}

std::span<const opts::Spec> sound_options() {
    return kSoundOptions;
}

// The dereferenced one() calls rely on the preset, quality and seed fallbacks. A quality name
// matching no entry leaves the Final default, which cannot happen once check() has matched it
// against kQualities.
Result<SoundArgs> read_sound_args(const opts::Given& given) {
    const auto& o = kSoundOptions;
    SoundArgs args;
    args.preset = preset_id(*given.one(o[kPreset]));
    if (auto file = given.one(o[kPresetFile])) args.preset_file = std::filesystem::path(*file);
    args.piano = given.one(o[kPiano]);
    args.style = given.one(o[kStyle]);
    args.space = given.one(o[kSpace]);
    args.sets = given.all(o[kSet].long_name);
    args.curves = given.all(o[kCurve].long_name);
    const std::string quality = *given.one(o[kQuality]);
    for (std::size_t i = 0; i < kQualities.size(); ++i) {
        if (kQualities[i].name == quality) args.quality = static_cast<Quality>(i);
    }
    // The range is the whole of uint64_t, so only non-digits and overflow are refused.
    Result<std::uint64_t> seed = opts::unsigned_value(o[kSeed], *given.one(o[kSeed]), 0, UINT64_MAX);
    if (!seed) return Error{seed.error()};
    args.seed = *seed;
    // Any number of --verbose occurrences counts as on.
    args.verbose = given.count(o[kVerbose].long_name) > 0;
    return args;
}

// A refusal from engine_params() is returned before any engine is made.
Result<std::unique_ptr<stream::Engine>> EngineSpec::build(const Params& params, double rate) const {
    Result<Params> set = engine_params(params);
    if (!set) return Error{set.error()};
    return std::unique_ptr<stream::Engine>(
        std::make_unique<stream::SynthEngine>(std::move(set.value()), rate, level_of(quality), seed));
}

Result<Params> EngineSpec::engine_params(const Params& params) const {
    // Works on a copy, so the caller's parameters are only read.
    Params copy = params;
    if (dynamics > 0.0) {
        if (Status s = copy.set("dynamics", dynamics); !s) return Error{s.error()};
    }
    return copy;
}

}  // namespace corvalune::app
