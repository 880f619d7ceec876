#pragma once
// Presets: a JSON object naming an engine preset to start from, with knob
// values and per-octave curves on top of it, or a list of such sounds played
// together as layers. Thirty-four of them are built into the program; a user
// may hand the renderer a file of the same form.
//
// Files written by older versions are brought up to the current knob set as
// they are read (the damper migration and the defaults for older files), so
// that they keep their sound.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/util/result.hpp"

namespace corvalune::app {

// One built-in preset: the three texts it is listed by, and its JSON text,
// which is read again whole when the preset is chosen.
struct BuiltIn {
    std::string name;         // "name" when a string, else empty
    std::string description;  // "description" when a string, else empty
    std::string family;       // "family" when a string, else empty
    std::string_view text;
};

// The 34 built-in presets in their listing order, built on the first call and
// shared read-only for the rest of the process. A built-in text that does not
// parse stops the program.
const std::vector<BuiltIn>& built_ins();

// The parameter set a preset object stands for. The object's "base" (when a
// string) names the engine preset to start from, else default_base does; a
// value that is not an object gives that base unchanged. Members of "params"
// and "curves" apply in ascending key order. Fails with the first error: an
// unknown base, a curve that is not eight numbers or that the knob refuses, a
// knob value that is not a number, an unknown knob or a value out of range.
Result<Params> preset_from_json(const nlohmann::json& value, std::string_view default_base);

// One layer of a chosen preset.
struct LayerPreset {
    Params params;
    unsigned slot = 0;              // 0..3, the slot letters "A" to "D"
    float level = 0.0f;             // dB, -40..12
    std::uint16_t channels = 0xFFFF;  // bit c - 1 for MIDI channel c; never empty
    std::int8_t octave = 0;         // -3..3
    float delay = 0.0f;             // ms, 0..250
    bool room = false;              // the layer whose room the layered sound uses
};

// A preset read into layers: one layer for a preset without a "layers" array
// (layered false), else one per element of it, in order (layered true).
struct Layers {
    std::vector<LayerPreset> layers;
    bool layered = false;
};

// Reads a preset text. `origin` names where the text came from in error
// texts ("invalid {origin}: ...", "{origin}: no layers in it"); every sound
// in it is read by preset_from_json with default_base. Values of "slot",
// "level", "channels", "octave" and "delay" that are out of range or of the
// wrong kind are clamped or replaced, never errors.
Result<Layers> preset_layers(std::string_view text, std::string_view origin, std::string_view default_base);

// preset_layers on the whole text of a file, with the origin
// "preset file {path}"; an unreadable file fails with
// "cannot read preset file {path}: {reason}".
Result<Layers> load_preset_layers(const std::filesystem::path& path, std::string_view default_base);

}  // namespace corvalune::app
