#pragma once
// The chunk loops of the oscillator kernels. An oscillator's samples come
// from eight f32 lanes: lane k serves samples k, k + 8, k + 16, ... of a
// segment, and after every chunk of eight samples each lane is multiplied by
// w^8 (rounded to f32). The loops below add a whole number of chunks into the
// output and leave the advanced lanes behind, so that the caller can write
// the remaining samples (fewer than eight) from them.
//
// Each loop has an AVX2 form (all eight lanes in one 256-bit register,
// compiled for AVX2 on its own and chosen at run time) and a twin that
// performs the same f32 operations in the same order: 128-bit vectors for the
// two single-oscillator loops, which the plain engine path uses, and scalar
// loops for the rest, which only the vector path needs and which the tests use
// as references. No fused multiply-add anywhere: every product and sum is
// rounded on its own.
#include <cstddef>
#include <span>

namespace corvalune::stream {

// Eight complex f32 values, real and imaginary parts apart.
struct OscLanes {
    alignas(32) float re[8] = {};
    alignas(32) float im[8] = {};
};

// One oscillator as a chunk loop sees it: its lanes, its w^8 in f32, its
// weight triple (left gain w0, right gains w1 in phase and w2 in quadrature)
// and an optional per-sample envelope (null = gain 1) at least as long as the
// output.
struct LaneOsc {
    OscLanes lanes;
    float c8 = 1.0f;  // re of w^8
    float d8 = 0.0f;  // im of w^8
    float w0 = 1.0f;
    float w1 = 1.0f;
    float w2 = 0.0f;
    const float* env = nullptr;
};

// out[8j + k] += im_k for the floor(len(out) / 8) whole chunks.
void osc_lanes_avx2(OscLanes& lanes, float c8, float d8, std::span<float> out);
void osc_lanes_128(OscLanes& lanes, float c8, float d8, std::span<float> out);

// left += w0 im, right += w2 re + w1 im, for floor(min(len left, len right) / 8)
// chunks.
void osc_lanes_stereo_avx2(OscLanes& lanes, float c8, float d8, float w0, float w1, float w2,
                           std::span<float> left, std::span<float> right);
void osc_lanes_stereo_128(OscLanes& lanes, float c8, float d8, float w0, float w1, float w2,
                          std::span<float> left, std::span<float> right);

// Two oscillators sharing each pass over the output, the first one's
// contribution added before the second's at every sample; floor(len(left) / 8)
// chunks. Mono: left += im (times the envelope); right is not touched.
// Stereo: left += (w0 im) e, right += (w2 re + w1 im) e. right and the
// envelopes must be at least as long as left.
void osc_lanes_pair_avx2(LaneOsc& a, LaneOsc& b, bool stereo, std::span<float> left, std::span<float> right);
void osc_lanes_pair_plain(LaneOsc& a, LaneOsc& b, bool stereo, std::span<float> left, std::span<float> right);

// One oscillator with an envelope: mono left += im e, stereo left += (w0 im) e
// and right += e (w2 re + w1 im); floor(min(len env, len left, len right) / 8)
// chunks (the right slice counts in mono too).
void osc_lanes_land_avx2(OscLanes& lanes, float c8, float d8, bool stereo, float w0, float w1, float w2,
                         std::span<const float> env, std::span<float> left, std::span<float> right);
void osc_lanes_land_plain(OscLanes& lanes, float c8, float d8, bool stereo, float w0, float w1, float w2,
                          std::span<const float> env, std::span<float> left, std::span<float> right);

// Glides eight gains toward their targets for len samples, gain += a (target -
// gain) per sample, and writes gain j's curve to out[j len ...] for the
// floor(len(out) / max(len, 1)) curves that out holds (at most eight); lanes
// past those glide all the same.
void land_gains_avx2(float now[8], const float target[8], float a, std::span<float> out, std::size_t len);
void land_gains_plain(float now[8], const float target[8], float a, std::span<float> out, std::size_t len);

}  // namespace corvalune::stream
