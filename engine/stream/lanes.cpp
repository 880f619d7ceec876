/*
 * Renders banks of complex oscillators into sample buffers, eight frames at a time, and runs eight
 * one-pole gain glides side by side. Each oscillator keeps eight lanes: lane k is the phasor for
 * frame j·8+k of chunk j, and after each chunk every lane is multiplied by the complex step (c8,
 * d8). Mono output adds the imaginary part; stereo adds w0·im on the left and w2·re + w1·im on the
 * right, each optionally times an envelope. Every entry point has an AVX2 form and a scalar or
 * 128-bit twin that does the same arithmetic in the same order, and each writes back the advanced
 * lanes so the next call continues the phase.
 */
#include "engine/stream/lanes.hpp"

#include <immintrin.h>

#include <algorithm>

namespace corvalune::stream {
namespace {

// Eight lanes fill one 256-bit register of floats, so a chunk of eight frames is one vector step.
constexpr std::size_t kLanes = 8;

// One lane step of the scalar twins: (re, im) times (c8, d8), as the vector
// forms compute it.
inline void advance(float& re, float& im, float c8, float d8) {
    // Both products read the old re and im, so the new values go through temporaries before either
    // is overwritten.
    const float r = c8 * re - d8 * im;
    const float i = d8 * re + c8 * im;
    re = r;
    im = i;
}

// The scalar forms advance once per whole chunk, after all eight lanes are added, as the vector
// loops do.
inline void advance_all(OscLanes& l, float c8, float d8) {
    for (std::size_t k = 0; k < kLanes; ++k) advance(l.re[k], l.im[k], c8, d8);
}

// The step broadcast to all eight lanes, built once before each chunk loop.
struct Step256 {
    __m256 c;
    __m256 d;
};

__attribute__((target("avx2"))) inline void advance256(__m256& re, __m256& im, Step256 s) {
    const __m256 r = _mm256_sub_ps(_mm256_mul_ps(s.c, re), _mm256_mul_ps(s.d, im));
    const __m256 i = _mm256_add_ps(_mm256_mul_ps(s.d, re), _mm256_mul_ps(s.c, im));
    re = r;
    im = i;
}

// The same rotation on a group of four lanes, for the paths that use only 128-bit registers.
inline void advance128(__m128& re, __m128& im, __m128 c, __m128 d) {
    const __m128 r = _mm_sub_ps(_mm_mul_ps(c, re), _mm_mul_ps(d, im));
    const __m128 i = _mm_add_ps(_mm_mul_ps(d, re), _mm_mul_ps(c, im));
    re = r;
    im = i;
}

// The contribution of one oscillator of a pair to one stereo sample pair, and
// its vector form; E says whether it has an envelope.
template <bool E>
__attribute__((target("avx2"))) inline void add_stereo256(__m256& left, __m256& right, __m256 re, __m256 im,
                                                          __m256 w0, __m256 w1, __m256 w2, const float* env) {
    // The left channel takes only the imaginary part; the right takes a mix of both parts.
    __m256 l = _mm256_mul_ps(w0, im);
    __m256 r = _mm256_add_ps(_mm256_mul_ps(w2, re), _mm256_mul_ps(w1, im));
    if constexpr (E) {
        const __m256 e = _mm256_loadu_ps(env);
        l = _mm256_mul_ps(l, e);
        r = _mm256_mul_ps(r, e);
    }
    left = _mm256_add_ps(left, l);
    right = _mm256_add_ps(right, r);
}

template <bool E>
__attribute__((target("avx2"))) inline void add_mono256(__m256& left, __m256 im, const float* env) {
    if constexpr (E) {
        left = _mm256_add_ps(left, _mm256_mul_ps(im, _mm256_loadu_ps(env)));
    } else {
        left = _mm256_add_ps(left, im);
    }
}

// Two oscillators share one load and store of the output per chunk; their steps and weights are
// broadcast once up front.
template <bool Stereo, bool EnvA, bool EnvB>
__attribute__((target("avx2"))) void pair256(LaneOsc& a, LaneOsc& b, float* left, float* right,
                                             std::size_t chunks) {
    // Aligned loads require the lanes' re and im arrays to start on 32-byte boundaries.
    __m256 are = _mm256_load_ps(a.lanes.re);
    __m256 aim = _mm256_load_ps(a.lanes.im);
    __m256 bre = _mm256_load_ps(b.lanes.re);
    __m256 bim = _mm256_load_ps(b.lanes.im);
    const Step256 sa{_mm256_set1_ps(a.c8), _mm256_set1_ps(a.d8)};
    const Step256 sb{_mm256_set1_ps(b.c8), _mm256_set1_ps(b.d8)};
    const __m256 aw0 = _mm256_set1_ps(a.w0), aw1 = _mm256_set1_ps(a.w1), aw2 = _mm256_set1_ps(a.w2);
    const __m256 bw0 = _mm256_set1_ps(b.w0), bw1 = _mm256_set1_ps(b.w1), bw2 = _mm256_set1_ps(b.w2);
    // Only whole chunks are rendered: with 1020 frames, chunks is 127, so 1016 frames are written
    // and the last four are left as they were.
    for (std::size_t j = 0; j < chunks; ++j) {
        const std::size_t o = j * kLanes;
        __m256 l = _mm256_loadu_ps(left + o);
        if constexpr (Stereo) {
            __m256 r = _mm256_loadu_ps(right + o);
            add_stereo256<EnvA>(l, r, are, aim, aw0, aw1, aw2, EnvA ? a.env + o : nullptr);
            add_stereo256<EnvB>(l, r, bre, bim, bw0, bw1, bw2, EnvB ? b.env + o : nullptr);
            _mm256_storeu_ps(right + o, r);
        } else {
            add_mono256<EnvA>(l, aim, EnvA ? a.env + o : nullptr);
            add_mono256<EnvB>(l, bim, EnvB ? b.env + o : nullptr);
        }
        _mm256_storeu_ps(left + o, l);
        // Each chunk's samples are added with the phase it started with, and only then do the
        // lanes move on to the next chunk.
        advance256(are, aim, sa);
        advance256(bre, bim, sb);
    }
    // The advanced lanes are written back so the next call carries on from the same phase.
    _mm256_store_ps(a.lanes.re, are);
    _mm256_store_ps(a.lanes.im, aim);
    _mm256_store_ps(b.lanes.re, bre);
    _mm256_store_ps(b.lanes.im, bim);
}

// Turns the run-time envelope pointers into one of four compiled variants, so the chunk loop has
// no per-frame test for a missing envelope.
template <bool Stereo>
void pair256_env(LaneOsc& a, LaneOsc& b, float* left, float* right, std::size_t chunks) {
    const bool ea = a.env != nullptr;
    const bool eb = b.env != nullptr;
    if (ea && eb) {
        pair256<Stereo, true, true>(a, b, left, right, chunks);
    } else if (ea) {
        pair256<Stereo, true, false>(a, b, left, right, chunks);
    } else if (eb) {
        pair256<Stereo, false, true>(a, b, left, right, chunks);
    } else {
        pair256<Stereo, false, false>(a, b, left, right, chunks);
    }
}

// One oscillator's chunk loop: mono (left += im, times the envelope) or
// stereo (left += w0 im, right += w2 re + w1 im, each times the envelope).
template <bool Stereo, bool Env>
__attribute__((target("avx2"))) void single256(OscLanes& lanes, float c8, float d8, float w0, float w1, float w2,
                                               const float* env, float* left, float* right, std::size_t chunks) {
    // Same scheme as pair256 for one oscillator; in mono the weights are broadcast but unused.
    __m256 re = _mm256_load_ps(lanes.re);
    __m256 im = _mm256_load_ps(lanes.im);
    const Step256 s{_mm256_set1_ps(c8), _mm256_set1_ps(d8)};
    const __m256 g0 = _mm256_set1_ps(w0), g1 = _mm256_set1_ps(w1), g2 = _mm256_set1_ps(w2);
    for (std::size_t j = 0; j < chunks; ++j) {
        const std::size_t o = j * kLanes;
        __m256 l = _mm256_loadu_ps(left + o);
        if constexpr (Stereo) {
            __m256 r = _mm256_loadu_ps(right + o);
            add_stereo256<Env>(l, r, re, im, g0, g1, g2, Env ? env + o : nullptr);
            _mm256_storeu_ps(right + o, r);
        } else {
            add_mono256<Env>(l, im, Env ? env + o : nullptr);
        }
        _mm256_storeu_ps(left + o, l);
        advance256(re, im, s);
    }
    _mm256_store_ps(lanes.re, re);
    _mm256_store_ps(lanes.im, im);
}

// The 128-bit twin without an envelope: two groups of four lanes.
template <bool Stereo>
void single128(OscLanes& lanes, float c8, float d8, float w0, float w1, float w2, float* left, float* right,
               std::size_t chunks) {
    // Each 256-bit lane array is split into lanes 0..3 and 4..7, which need 16-byte alignment for
    // these loads.
    __m128 re[2] = {_mm_load_ps(lanes.re), _mm_load_ps(lanes.re + 4)};
    __m128 im[2] = {_mm_load_ps(lanes.im), _mm_load_ps(lanes.im + 4)};
    const __m128 c = _mm_set1_ps(c8), d = _mm_set1_ps(d8);
    const __m128 g0 = _mm_set1_ps(w0), g1 = _mm_set1_ps(w1), g2 = _mm_set1_ps(w2);
    for (std::size_t j = 0; j < chunks; ++j) {
        // h picks the group: frames j·8..j·8+3, then j·8+4..j·8+7.
        for (std::size_t h = 0; h < 2; ++h) {
            float* l = left + j * kLanes + 4 * h;
            if constexpr (Stereo) {
                float* r = right + j * kLanes + 4 * h;
                const __m128 lv = _mm_mul_ps(g0, im[h]);
                const __m128 rv = _mm_add_ps(_mm_mul_ps(g2, re[h]), _mm_mul_ps(g1, im[h]));
                _mm_storeu_ps(l, _mm_add_ps(_mm_loadu_ps(l), lv));
                _mm_storeu_ps(r, _mm_add_ps(_mm_loadu_ps(r), rv));
            } else {
                _mm_storeu_ps(l, _mm_add_ps(_mm_loadu_ps(l), im[h]));
            }
        }
        advance128(re[0], im[0], c, d);
        advance128(re[1], im[1], c, d);
    }
    _mm_store_ps(lanes.re, re[0]);
    _mm_store_ps(lanes.re + 4, re[1]);
    _mm_store_ps(lanes.im, im[0]);
    _mm_store_ps(lanes.im + 4, im[1]);
}

// One oscillator's contribution to sample k of a pair, scalar.
inline void add_pair_sample(const LaneOsc& o, std::size_t lane, std::size_t i, bool stereo, float* left,
                            float* right) {
    // Lane lane holds the phasor for frame i, with i = j·8 + lane in every caller.
    const float re = o.lanes.re[lane];
    const float im = o.lanes.im[lane];
    if (stereo) {
        float l = o.w0 * im;
        float r = o.w2 * re + o.w1 * im;
        if (o.env != nullptr) {
            l = l * o.env[i];
            r = r * o.env[i];
        }
        left[i] += l;
        right[i] += r;
    } else {
        left[i] += o.env != nullptr ? im * o.env[i] : im;
    }
}

}  // namespace

// Mono takes im alone, so the weights passed here have no effect.
void osc_lanes_avx2(OscLanes& lanes, float c8, float d8, std::span<float> out) {
    single256<false, false>(lanes, c8, d8, 1.0f, 1.0f, 0.0f, nullptr, out.data(), nullptr, out.size() / kLanes);
}

// Same sums as osc_lanes_avx2 on four-lane registers, for when AVX2 is not used.
void osc_lanes_128(OscLanes& lanes, float c8, float d8, std::span<float> out) {
    single128<false>(lanes, c8, d8, 1.0f, 1.0f, 0.0f, out.data(), nullptr, out.size() / kLanes);
}

void osc_lanes_stereo_avx2(OscLanes& lanes, float c8, float d8, float w0, float w1, float w2, std::span<float> left,
                           std::span<float> right) {
    // The shorter buffer sets the chunk count, so neither side is written past its end.
    single256<true, false>(lanes, c8, d8, w0, w1, w2, nullptr, left.data(), right.data(),
                           std::min(left.size(), right.size()) / kLanes);
}

void osc_lanes_stereo_128(OscLanes& lanes, float c8, float d8, float w0, float w1, float w2,
                          std::span<float> left, std::span<float> right) {
    single128<true>(lanes, c8, d8, w0, w1, w2, left.data(), right.data(), std::min(left.size(), right.size()) / kLanes);
}

void osc_lanes_pair_avx2(LaneOsc& a, LaneOsc& b, bool stereo, std::span<float> left, std::span<float> right) {
    // Only left sets the chunk count; in stereo, right must hold at least as many frames.
    const std::size_t chunks = left.size() / kLanes;
    if (stereo) {
        pair256_env<true>(a, b, left.data(), right.data(), chunks);
    } else {
        pair256_env<false>(a, b, left.data(), right.data(), chunks);
    }
}

void osc_lanes_pair_plain(LaneOsc& a, LaneOsc& b, bool stereo, std::span<float> left, std::span<float> right) {
    const std::size_t chunks = left.size() / kLanes;
    // Sample by sample a is added before b, the order the vector form adds them per chunk.
    for (std::size_t j = 0; j < chunks; ++j) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            add_pair_sample(a, k, j * kLanes + k, stereo, left.data(), right.data());
            add_pair_sample(b, k, j * kLanes + k, stereo, left.data(), right.data());
        }
        advance_all(a.lanes, a.c8, a.d8);
        advance_all(b.lanes, b.c8, b.d8);
    }
}

void osc_lanes_land_avx2(OscLanes& lanes, float c8, float d8, bool stereo, float w0, float w1, float w2,
                         std::span<const float> env, std::span<float> left, std::span<float> right) {
    // The envelope, left and right all bound the chunk count; the shortest one decides it.
    const std::size_t chunks = std::min({env.size(), left.size(), right.size()}) / kLanes;
    if (stereo) {
        single256<true, true>(lanes, c8, d8, w0, w1, w2, env.data(), left.data(), right.data(), chunks);
    } else {
        single256<false, true>(lanes, c8, d8, w0, w1, w2, env.data(), left.data(), right.data(), chunks);
    }
}

void osc_lanes_land_plain(OscLanes& lanes, float c8, float d8, bool stereo, float w0, float w1, float w2,
                          std::span<const float> env, std::span<float> left, std::span<float> right) {
    const std::size_t chunks = std::min({env.size(), left.size(), right.size()}) / kLanes;
    // Packs the lone oscillator as a LaneOsc so it reuses add_pair_sample; it works on a copy,
    // which is written back afterwards.
    LaneOsc work{lanes, c8, d8, w0, w1, w2, env.data()};
    for (std::size_t j = 0; j < chunks; ++j) {
        for (std::size_t k = 0; k < kLanes; ++k)
            add_pair_sample(work, k, j * kLanes + k, stereo, left.data(), right.data());
        advance_all(work.lanes, c8, d8);
    }
    lanes = work.lanes;
}

__attribute__((target("avx2"))) void land_gains_avx2(float now[8], const float target[8], float a,
                                                     std::span<float> out, std::size_t len) {
    // out holds up to eight curves of len frames each, curve j starting at j·len. For example, out
    // of 3000 with len 1000 gives 3 rows; the other five glides still advance but are written
    // nowhere. The max keeps len 0 from dividing by zero.
    const std::size_t rows = std::min<std::size_t>(out.size() / std::max<std::size_t>(len, 1), kLanes);
    __m256 g = _mm256_loadu_ps(now);
    const __m256 t = _mm256_loadu_ps(target);
    const __m256 c = _mm256_set1_ps(a);
    // An 8×8 block: row f holds the eight gains of frame f, and a column is read back out as one
    // curve's run.
    alignas(32) float frame[kLanes][kLanes];
    std::size_t m = 0;
    // Eight frames at a time into a small block, then each curve's eight
    // values copied out as one run.
    for (; m + kLanes <= len; m += kLanes) {
        for (std::size_t f = 0; f < kLanes; ++f) {
            // The one-pole glide g += a·(target − g); with a = 0.5, g = 0 and target = 1, it gives
            // 0.5, then 0.75, then 0.875.
            g = _mm256_add_ps(g, _mm256_mul_ps(c, _mm256_sub_ps(t, g)));
            _mm256_store_ps(frame[f], g);
        }
        // Transposes the block so each curve's eight frames are stored one after another in its
        // row of out.
        for (std::size_t j = 0; j < rows; ++j) {
            float* row = out.data() + j * len + m;
            for (std::size_t f = 0; f < kLanes; ++f) row[f] = frame[f][j];
        }
    }
    // Frames left after the last whole group of eight are glided and stored one at a time.
    for (; m < len; ++m) {
        g = _mm256_add_ps(g, _mm256_mul_ps(c, _mm256_sub_ps(t, g)));
        _mm256_store_ps(frame[0], g);
        for (std::size_t j = 0; j < rows; ++j) out[j * len + m] = frame[0][j];
    }
    // The glide state after len frames is stored back so the next call continues it.
    _mm256_storeu_ps(now, g);
}

void land_gains_plain(float now[8], const float target[8], float a, std::span<float> out, std::size_t len) {
    const std::size_t rows = std::min<std::size_t>(out.size() / std::max<std::size_t>(len, 1), kLanes);
    for (std::size_t m = 0; m < len; ++m) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            // Every glide advances on every frame, written or not, so now matches the AVX2 form
            // for all eight.
            now[j] = now[j] + a * (target[j] - now[j]);
            if (j < rows) out[j * len + m] = now[j];
        }
    }
}

}  // namespace corvalune::stream
