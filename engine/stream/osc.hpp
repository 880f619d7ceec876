#pragma once
// The oscillator of the streaming engine: every partial of a sounding note
// and every string of the strings bank is a damped complex phasor z,
// multiplied by a fixed rotation w once per sample, whose imaginary part is
// the sound. A segment of it is rendered from eight f32 lanes advanced by w^8
// (see lanes.hpp), while z itself moves on in f64 by the exact power w^n, so
// the f32 rounding of the lanes never carries from one segment to the next.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "engine/model/note.hpp"
#include "engine/stream/lanes.hpp"
#include "engine/stream/phasor.hpp"
#include "engine/stream/weights.hpp"

namespace corvalune::stream {

// The powers of a rotation for one segment: w^8 and w^n.
struct Steps {
    Cx pow8{1.0, 0.0};
    Cx pown{1.0, 0.0};
};

struct Osc {
    Cx state;             // output sample = state.im
    Cx step;              // rotation with the damper lifted
    Cx step_damped;       // rotation with the damper fully down
    double damp_log = 0;  // -damp_rate / fs: log of full damping's extra decay per sample
    float right_sin = 1.0f;  // right gain on Im (w1)
    float right_cos = 0.0f;  // right gain on Re (w2)
    // Power cache: the rotation last used, its 8th power, its n-th power and
    // that n. Keys start as all one bits, which no computed key equals.
    Cx pow8_key{kInvalidKey, kInvalidKey};
    Cx pow8;
    Cx pown;
    std::uint64_t pown_len = kAllOnes;
    // Damped-step cache: the engagement last asked for and its rotation.
    double damp_key = kInvalidKey;
    Cx step_at;
    float left_gain = 1.0f;  // left gain on Im (w0)
    float less_gain = 0.0f;  // gain of the less send (the part kept out of the body feed); 0 = none
    std::uint8_t strand = kNoStrand;
};

// An oscillator for a partial: state amp (cos phase, sin phase), rotations
// e^(-rate/fs) and e^(-(damp_rate + rate)/fs) times (cos w, sin w) with
// w = 2 pi freq / fs, the given weights, less gain and strand; caches invalid.
Osc make_osc(const Partial& p, const Weights& w, float less_gain, std::uint8_t strand, double rate);

// cos w and sin w of a frequency's angle per sample w = 2 pi freq / fs.
struct Turn {
    double c = 1.0;
    double s = 0.0;
};
Turn turn_of(double freq, double rate);

// make_osc with the turn of p's frequency given.
Osc make_osc(const Partial& p, const Weights& w, float less_gain, std::uint8_t strand, double rate, const Turn& turn);

// How a stereo voice routes an oscillator, from its gains (a NaN gain counts
// as non-zero): into a left-only lane, a right-only lane, or both channels.
enum class OscKind : std::uint8_t { LeftOnly, RightOnly, Full };
OscKind kind_of(const Osc& o);

// The rotation for damper engagement d: `step` at 0 or below, `step_damped`
// at 1 or above, in between `step` scaled by e^(d damp_log) (cached for the
// last d).
Cx step_for(Osc& o, double d);

// Updates the power cache for rotation m and segment length n and returns the
// powers. m is compared bit for bit.
Steps step_powers(Osc& o, Cx m, std::uint64_t n);

// The f64 lane start values z, z w, ..., z w^7, rounded to f32.
OscLanes start_lanes(Cx z, Cx w);

// Adds Im of the phasor to every sample of out (n = its length) and returns
// z w^n (z itself for n = 0).
Cx add_osc(Cx z, Cx w, const Steps& steps, std::span<float> out);

// left += w0 Im, right += w2 Re + w1 Im for min(len left, len right) samples;
// returns z w^n with n = len left.
Cx add_osc_stereo(Cx z, Cx w, const Steps& steps, float w0, float w1, float w2, std::span<float> left,
                  std::span<float> right);

// One oscillator of a pair, with its optional per-sample envelope (empty =
// none, else at least as long as the output).
struct PairOsc {
    Cx z;
    Cx w;
    Steps steps;
    float w0 = 1.0f;
    float w1 = 1.0f;
    float w2 = 0.0f;
    std::span<const float> env;
};

// Two oscillators rendered as add_osc (mono) or add_osc_stereo would render
// them one after the other, sharing each pass over the output; each
// contribution times its envelope sample when it has one. n = len left; right
// must be as long in mono too (it is not written then). Returns both new
// phasors.
std::pair<Cx, Cx> add_osc_pair(const PairOsc& a, const PairOsc& b, bool stereo, std::span<float> left,
                               std::span<float> right);

// One sample of a pair's tail from a lane value (re, im): mono left[i] += im
// (times g[i]); stereo left[i] += w0 im, right[i] += w2 re + w1 im (each times
// g[i]). g may be null.
void pair_tail_sample(std::size_t i, float re, float im, float w0, float w1, float w2, const float* g, bool stereo,
                      float* left, float* right);

// Renders one voice oscillator with rotation w over n = len left samples:
// mono into left; stereo left-only into left_only, right-only into
// right_only (both at unit gain), full into left and right. Returns the new
// phasor; the caller stores it.
Cx run_osc(Osc& o, Cx w, bool stereo, std::span<float> left, std::span<float> right, std::span<float> left_only,
           std::span<float> right_only);

// Adds the oscillator's mid signal times its less gain to less (n = its
// length). The oscillator's phasor is not changed; returns the folded phasor
// after n samples.
Cx add_less(Osc& o, Cx w, bool stereo, std::span<float> less);

}  // namespace corvalune::stream
