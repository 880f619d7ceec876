#pragma once
// A voice's hammer-noise burst: seeded white noise through a band-pass
// biquad, under a linear onset and an exponential decay. Its filter state and
// random stream carry over between segments, so a burst split over segments
// equals the same burst rendered at once.
#include <cstdint>
#include <span>

#include "engine/model/note.hpp"

namespace corvalune::stream {

struct Noise {
    // Band-pass biquad without an x1 term.
    double b0 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
    std::uint64_t seed = 0;  // SplitMix64 state
    double gain = 0.0;
    double decay = 0.0;       // time constant, seconds
    double attack_len = 1.0;  // linear onset, samples
    std::uint64_t length = 0;  // samples

    // The burst of a note: a band-pass of Q 0.9 at the burst's centre, gain
    // level x level_factor, 8 time constants long, an onset of
    // max(0.6 ramp + 0.7 onset, 0.4 ms) (at least one sample), and its own
    // stream from the note's seed.
    static Noise from_burst(const NoiseBurst& burst, double level_factor, double ramp, double onset,
                            std::uint64_t note_seed, double rate);

    // Adds the burst from sample `age` on to out, up to its length.
    void add(std::span<float> out, std::uint64_t age, double rate);
};

}  // namespace corvalune::stream
