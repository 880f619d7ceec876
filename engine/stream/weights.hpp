#pragma once
// Where a note's partials go before they sound: the stereo image of every
// partial as a pair of spaced microphones would pick it up, each partial's
// share of the body feed, and how loud a note is over its first half second
// through direct path and body together (the key levelling measures that).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/dsp/body_response.hpp"
#include "engine/model/note.hpp"

namespace corvalune::stream {

// The three f32 stereo weights of a partial: left gain w0, right gain in
// phase w1, right gain in quadrature w2. A partial of phase theta adds
// w0 A sin theta to the left channel and A (w1 sin theta + w2 cos theta) to
// the right one. Whenever w0 != 0, w0^2 + w1^2 + w2^2 = 2; (1, 1, 0) is the
// centre, (sqrt 2, 0, 0) and (0, sqrt 2, 0) are hard left and hard right.
struct Weights {
    float w0 = 1.0f;
    float w1 = 1.0f;
    float w2 = 0.0f;
    bool operator==(const Weights&) const = default;
};

struct Jitter {
    double u1 = 0.0;
    double u2 = 0.0;
    double g = 0.0;  // near-Gaussian, mean 0, spread near 1
};

// The per-band draw: two uniforms and a near-Gaussian from the stream key b
// alone, moved by t toward the same draws from the character seed a combined
// with b. Fixed by its arguments.
Jitter mic_jitter(std::uint64_t a, double t, std::uint64_t b);

struct MicSettings {
    std::uint64_t seed = 0;            // the engine seed
    std::uint64_t character_seed = 0;  // the "seed" knob as an integer
    double character_share = 0.0;
    double stereo_spread = 0.0;
    double stereo_low = 0.0;
    bool even = false;  // draws by frequency alone, smooth along the keyboard
    bool operator==(const MicSettings&) const = default;
};

// One triple per partial, in the partials' order. keyed: partials within
// 0.8 % of each other (the strings of a unison) share one triple and the
// draws are per band of frequency; otherwise each partial draws on its own.
std::vector<Weights> mic_weights(const MicSettings& mics, std::size_t key, std::span<const Partial> partials,
                                 bool keyed);

// Each partial's share of the body feed: BodyResponse::feed_share for the
// first min(partials, weights) partials when `even` is set and a response is
// given, otherwise 1 for every partial.
std::vector<float> feed_shares(const BodyResponse* body, std::span<const Partial> partials,
                               std::span<const Weights> weights, bool even, float ceiling);

// The note's level over its first 0.5 s through direct path and body, in dB
// (-300 for no energy).
double early_level(const BodyResponse& body, std::span<const Partial> partials, std::span<const Weights> weights,
                   std::span<const float> shares);

// The spread shape of a frequency: 0.35 up to 110 Hz, 1 from 290 Hz, a
// smooth step between.
double spread_shape(double f);

}  // namespace corvalune::stream
