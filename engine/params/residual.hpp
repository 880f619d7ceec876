#pragma once
// The attack residual: what a struck key makes besides its strings' partials
// (the hammer's thump, the action's noise, the soundboard's ring-up), measured
// on recorded notes as band envelopes, and its synthesis as band-limited noise
// with random phases, frame by frame in the frequency domain.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune {

struct Residual {
    // One band's envelope: peak level (dB) and its time (s after the strike),
    // the slope during the 0.1 s after the peak and the slope after that (dB/s).
    struct Envelope {
        double peak_db = 0;
        double peak_time = 0;
        double fall_fast = 0;
        double fall_slow = 0;
        bool operator==(const Envelope&) const = default;
    };
    // layers[velocity layer][band]
    using Layers = std::vector<std::vector<std::optional<Envelope>>>;

    // The two channels of a rendered residual; second is empty without spread.
    struct Rendered {
        std::vector<float> first;
        std::vector<float> second;
    };

    static constexpr std::size_t kBands = 24;

    std::vector<double> band_edges;  // kBands + 1 edges in Hz, ascending
    std::vector<double> velocities;  // MIDI scale, ascending
    std::vector<std::pair<std::uint8_t, Layers>> notes;  // ascending by key, never empty

    bool operator==(const Residual&) const = default;

    static Result<Residual> parse(std::string_view text);

    // The envelope of one band of one key at velocity v, linear between the
    // bracketing layers (or the one present), held beyond the outer layers.
    static std::optional<Envelope> env_at(const Layers& layers, std::span<const double> velocities, double v,
                                          std::size_t band);

    // The residual of one note: 0.4 s of shaped noise. low_gain applies to the
    // bands centred below 500 Hz, high_gain to the others; the second channel
    // is decorrelated by stereo_spread (empty when it is not above 0).
    Rendered render(std::uint8_t key, double velocity, double note_level, double low_gain, double high_gain,
                    double sample_rate, std::uint64_t seed, double stereo_spread) const;

    // The process-wide table (no override variable): nullptr when absent.
    static const Residual* c5();
};

}  // namespace corvalune
