#pragma once
// The knob table and parameter sets: every setting of the modelled piano is a
// named number, and a parameter set holds one value per knob plus optional
// per-octave curves for the curve knobs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune {

struct ParamSpec {
    std::string_view name;
    std::string_view help;
    double min;
    double max;
    double default_value;
};

inline constexpr std::size_t kKnobCount = 118;

// The knob table, in its fixed order: a row's index is its index into
// Params::values.
extern const std::array<ParamSpec, kKnobCount> PARAMS;

// Per-octave offsets at C1..C8 (MIDI 24, 36, ..., 108).
using Bars = std::array<double, 8>;

struct Curve {
    std::size_t knob;
    Bars bars;
    bool operator==(const Curve&) const = default;
};

class Params {
public:
    // A fresh set: every knob at its default, no curves.
    Params();

    std::vector<double> values;
    std::vector<Curve> curves;  // sorted by knob index, at most one per knob

    // Row of a name, with the aliases "room", "reverb_mix" -> "reverb_amount"
    // and "room_size" -> "reverb_size". Case-sensitive.
    static std::optional<std::size_t> index(std::string_view name);

    // Value by name (aliases included); an unknown name stops the program.
    double get(std::string_view name) const;

    // Range-checked set; "pattern" is accepted and ignored.
    Status set(std::string_view name, double value);

    // (row, value) pairs in table order.
    std::vector<std::pair<const ParamSpec*, double>> iter() const;

    // A copy with the curves applied for one MIDI key, and no curves left.
    Params on_key(std::uint8_t key) const;

    // A copy with the macro knobs "tone" and "resonance_mix" folded in.
    Params resolved() const;

    // "gain" + "piano_level" + "style_level" + "space_level", dB.
    double output_gain_db() const;

    // Structure text used in diagnostics and as a cache key.
    std::string text() const;

    // Stores a per-octave curve on one of the curve knobs, replacing its old
    // one; eight zero bars remove it. Each bar may move the knob by at most its
    // whole range.
    Status set_curve(std::string_view name, const Bars& bars);

    // "knob=b1,...,b8", white space allowed around every part.
    Status apply_curve(std::string_view text);

    // "key=value", white space allowed around both parts; the checks of set.
    Status apply_override(std::string_view text);

    bool operator==(const Params&) const = default;
};

// The knobs that may hold a curve, in the order the error text lists them.
inline constexpr std::array<std::string_view, 7> kCurveKnobs = {
    "hardness", "strike", "aftersound", "sustain", "damper", "velocity_brightness", "knock"};

struct Override {
    std::string_view knob;
    double value;
};

// A named starting point: the knob defaults with a few knobs set, in order.
struct EnginePreset {
    std::string_view name;
    std::string_view description;
    std::span<const Override> overrides;
};

inline constexpr std::size_t kPresetCount = 8;
extern const std::array<EnginePreset, kPresetCount> PRESETS;

namespace params {

// The set an engine preset stands for ("default" also carries the default
// damper curve). The name is matched exactly.
Result<Params> preset(std::string_view name);

}  // namespace params

// The engine's by-name knob read: exact table name, no aliases; a name the
// table lacks stops the program with "unknown param {}".
double knob(const Params& params, std::string_view name);

// Row index of an exact table name (no aliases); stops the program when absent.
std::size_t knob_index(std::string_view name);

}  // namespace corvalune
