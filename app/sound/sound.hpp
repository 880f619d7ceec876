#pragma once
// The sound options of a render (preset, preset file, Piano, Style and Space
// choices, --set, --curve, quality, seed, verbose) and what turns them into a
// parameter set and an engine. The group is shared: the renderer's command
// line and the plug-in's argument sets take the same options with the same
// defaults and texts.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/presets/presets.hpp"
#include "app/sound/options.hpp"
#include "engine/model/note.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/engine.hpp"
#include "engine/util/result.hpp"

namespace corvalune::app {

// The quality names; their order and numbers are the engine's quality levels
// (Draft 0, Regular 1, Final 2).
enum class Quality : std::uint8_t { Draft = 0, Regular = 1, Final = 2 };

std::string_view name_of(Quality quality);

// The engine's quality level of the same name.
constexpr QualityLevel level_of(Quality quality) {
    return static_cast<QualityLevel>(static_cast<std::uint8_t>(quality));
}

// The accepted --quality values, in order, with their help.
std::span<const opts::Choice> quality_choices();

// The instrument's display name, which --preset also accepts for "default".
inline constexpr std::string_view kInstrumentName = "Brivelle";

// The value of --preset: "default" for any way of writing the instrument's
// display name (plain key "brivelle"), the text unchanged otherwise.
std::string preset_id(std::string_view text);

struct SoundArgs {
    std::string preset = "default";
    std::optional<std::filesystem::path> preset_file;
    std::optional<std::string> piano;
    std::optional<std::string> style;
    std::optional<std::string> space;
    std::vector<std::string> sets;    // "key=value", in command-line order
    std::vector<std::string> curves;  // "knob=b1,...,b8", in command-line order
    Quality quality = Quality::Final;
    std::uint64_t seed = 1;
    bool verbose = false;

    // Whether the preset is a built-in or file preset (read into layers), or
    // an engine preset for params::preset (nullopt). A preset file is read
    // with the base "default" when --preset names a built-in, else with the
    // --preset text as its base. Fails with the preset reader's error.
    Result<std::optional<Layers>> chosen() const;

    // Applies, in order, the Piano, Style and Space choices, every --set and
    // every --curve to params. The first failure is returned and the rest is
    // not applied; what came before it stays applied.
    Status adjust(Params& params) const;
};

// The options of the group, in their listing order.
std::span<const opts::Spec> sound_options();

// The group's typed values from what the parser collected (after opts::check).
Result<SoundArgs> read_sound_args(const opts::Given& given);

// What an engine needs besides its parameter set and sample rate.
struct EngineSpec {
    std::uint64_t seed = 1;
    // Above 0: the value of the "dynamics" knob of the engine's parameters;
    // 0 or less leaves the parameters as they are.
    double dynamics = 0.0;
    Quality quality = Quality::Final;

    // The parameter set the engine is built from: a copy of params, with the
    // dynamics knob set when dynamics > 0 (the knob's refusal is returned).
    Result<Params> engine_params(const Params& params) const;

    // The streaming engine for params at the sample rate: engine_params, then
    // a SynthEngine of this EngineSpec's quality and seed.
    Result<std::unique_ptr<stream::Engine>> build(const Params& params, double rate) const;
};

}  // namespace corvalune::app
