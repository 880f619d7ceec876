#pragma once
// Tone-match tables: per measured key and velocity, a correction in dB over
// the partials' frequency ratio to the fundamental, and an overall level
// correction, that pull a synthesised note toward recorded grands.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune {

struct ToneMatch {
    std::vector<double> keys;        // K MIDI keys, ascending
    std::vector<double> velocities;  // V MIDI velocities, ascending
    std::vector<double> ratios;      // R frequency ratios, ascending
    std::vector<std::vector<std::vector<double>>> db;  // K x V x R, dB
    std::vector<std::vector<double>> level;            // K x V, dB; empty means 0 everywhere

    bool operator==(const ToneMatch&) const = default;

    static Result<ToneMatch> parse(std::string_view text);

    // The correction at each ratio point for a key and velocity (R values),
    // bilinear between the bracketing keys and velocity layers.
    std::vector<double> curve(std::uint8_t key, double velocity) const;
    // A curve read at ratio x, linear in the logarithm of the ratio and held
    // beyond the outer points.
    double at(std::span<const double> values, double x) const;
    // The overall level correction (0 when the table has none).
    double level_at(std::uint8_t key, double velocity) const;

    // The process-wide tables: nullptr when absent.
    static const ToneMatch* c5();
    static const ToneMatch* even();
};

}  // namespace corvalune
