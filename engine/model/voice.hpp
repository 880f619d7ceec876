#pragma once
// The seeded voice of an instrument: smooth random curves over frequency and
// over the keyboard that say which regions of the spectrum speak stronger, ring
// longer and bloom more, and the six seed settings that a character seed
// stands for. Both are pure functions of their seeds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/util/random.hpp"

namespace corvalune::voice {

// A sum of five cosines with random rate and phase, scaled to unit RMS over
// the phases.
struct Curve {
    struct Component {
        double cycles = 0.0;  // cycles per unit of the curve's axis
        double phase = 0.0;   // radians, [0, 2pi)
        double amp = 0.0;
    };
    std::array<Component, 5> components{};

    Curve() = default;
    // Draws the five components (15 draws) from the stream, which is left
    // advanced, with rates in [lo, hi).
    Curve(SplitMix64& stream, double lo, double hi);

    double at(double x) const;
};

struct VoiceLayer {
    // c0 spectrum level, c1 ring, c2 bloom, c3 register brightness,
    // c4 register hollowness.
    std::array<Curve, 5> curves{};
    double weight = 1.0;

    // The five curves drawn from one seed.
    static VoiceLayer from_seed(std::uint64_t seed, double weight);
};

class Voice {
public:
    // A neutral voice: amount 0, every query neutral.
    Voice();

    // One seed's curves, or a template's curves with the seed as a variation
    // on top of them when the template is set and differs from the seed.
    Voice(std::uint64_t seed, double amount, std::uint64_t template_seed);

    // A seed's curves blended with a variation seed's by `variation` (0..1).
    static Voice character(std::uint64_t seed, std::uint64_t variation_seed, double variation,
                           double amount);

    // Factor on a partial's ring time, 2^-6 .. 2^6.
    double ring(double f) const;
    // Bloom in dB, -96 .. 96.
    double bloom_db(double f) const;
    // Level offset in dB of partial n (>= 1) of key index k at f Hz.
    double level_db(std::size_t k, std::size_t n, double f) const;

    const std::vector<VoiceLayer>& layers() const { return layers_; }
    double amount() const { return amount_; }

private:
    std::vector<VoiceLayer> layers_;
    double amount_ = 0.0;
};

// The six seed settings of a character, in place of the six seed knobs.
struct Character {
    double range = 0.0;
    double spread = 0.0;
    double depth = 0.0;
    double texture = 0.0;
    double key_variation = 1.0;
    double attractor = 1.0;

    // Drawn from a seed at a strength on the "character" scale 0..100.
    static Character of(std::uint64_t seed, double strength);
};

// The strength ramp shared by the character draw and the character share:
// gentle up to 0.25 (identity), steep above it (1 at 0.5, 2 at 1).
double strength_scale(double c);

}  // namespace corvalune::voice
