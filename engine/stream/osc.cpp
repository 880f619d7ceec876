/*
 * Renders the damped complex phasors of the streaming engine's oscillators into mono, stereo,
 * one-sided and send buffers. make_osc turns a partial into an Osc with free and fully damped
 * rotations, and step_for blends between them by damper engagement. step_powers caches w^8 and w^n
 * per oscillator. The add_osc family then renders the samples from eight f32 lanes through the
 * AVX2 or 128-bit kernels, finishes the samples past the last whole group of eight one by one, and
 * advances the f64 phasor by w^n. run_osc and add_less route one voice oscillator by its gains.
 */
#include "engine/stream/osc.hpp"

#include <algorithm>
#include <numbers>

#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"

namespace corvalune::stream {
namespace {

// Matches the three squarings of power8: eight lanes stepped by w^8 together cover consecutive
// samples.
constexpr std::size_t kLanes = 8;
// Used by add_less as the mid gain of an oscillator that feeds a single side.
constexpr float kHalfSqrt2 = 0.70710677f;  // 1 / sqrt 2 as f32

// The f32 rounding of w^8 that the lane kernels take as c and d.
struct Step32 {
    float c;
    float d;
};

Step32 to_f32(Cx p) { return {static_cast<float>(p.re), static_cast<float>(p.im)}; }

}  // namespace

// For example, 441 Hz at 44100 Hz gives omega = 2 pi / 100, about 0.0628 radians per sample.
Turn turn_of(const double freq, const double rate) {
    const double omega = freq * (2.0 * std::numbers::pi) / rate;
    return {dm::cos(omega), dm::sin(omega)};
}

Osc make_osc(const Partial& p, const Weights& w, float less_gain, std::uint8_t strand, double rate) {
    return make_osc(p, w, less_gain, strand, rate, turn_of(p.freq, rate));
}

// Damper engagement 1 gives step_damped = step times e^(damp_log). It is computed from its own
// exponential rather than from step, so its rounding does not depend on step.
Osc make_osc(const Partial& p, const Weights& w, float less_gain, std::uint8_t strand, double rate, const Turn& turn) {
    Osc o;
    o.state = {p.amp * dm::cos(p.phase), p.amp * dm::sin(p.phase)};
    const double c = turn.c;
    const double s = turn.s;
    const double free = dm::exp(-p.rate / rate);
    const double damped = dm::exp(-(p.damp_rate + p.rate) / rate);
    o.step = {free * c, free * s};
    o.step_damped = {damped * c, damped * s};
    o.damp_log = -p.damp_rate / rate;
    o.left_gain = w.w0;
    o.right_sin = w.w1;
    o.right_cos = w.w2;
    o.less_gain = less_gain;
    o.strand = strand;
    return o;
}

// Comparisons with a NaN gain are false, so a NaN falls through to Full.
OscKind kind_of(const Osc& o) {
    if (o.right_sin == 0.0f && o.right_cos == 0.0f) return OscKind::LeftOnly;
    if (o.right_cos == 0.0f && o.left_gain == 0.0f) return OscKind::RightOnly;
    return OscKind::Full;
}

// For example, d = 0.5 gives step times e^(0.5 damp_log), the decay halfway between free and fully
// damped. The cache is keyed by d's bits, so a d that repeats across segments costs no
// exponential.
Cx step_for(Osc& o, double d) {
    if (d <= 0.0) return o.step;
    if (d >= 1.0) return o.step_damped;
    if (same_bits(d, o.damp_key)) return o.step_at;
    // The decay rate moves linearly from rate to rate + damp_rate.
    o.step_at = scale(o.step, dm::exp(d * o.damp_log));
    o.damp_key = d;
    return o.step_at;
}

Steps step_powers(Osc& o, Cx m, std::uint64_t n) {
    // A new rotation also voids the w^n entry, so w^n is recomputed even when n is unchanged.
    if (!same_bits(o.pow8_key, m)) {
        o.pow8 = power8(m);
        o.pow8_key = m;
        o.pown_len = kAllOnes;
    }
    if (o.pown_len != n) {
        o.pown = power(m, n);
        o.pown_len = n;
    }
    return {o.pow8, o.pown};
}

// Each lane start is computed in f64 and rounded once, so lane k starts from z w^k without f32
// error built up across lanes.
OscLanes start_lanes(Cx z, Cx w) {
    OscLanes l;
    Cx p = z;
    for (std::size_t k = 0; k < kLanes; ++k) {
        if (k > 0) p = mul(p, w);
        l.re[k] = static_cast<float>(p.re);
        l.im[k] = static_cast<float>(p.im);
    }
    return l;
}

Cx add_osc(Cx z, Cx w, const Steps& steps, std::span<float> out) {
    const std::size_t n = out.size();
    if (n == 0) return z;
    OscLanes l = start_lanes(z, w);
    const Step32 p = to_f32(steps.pow8);
    // For example, n = 13 gives whole = 8, and the last five samples are added here from lanes 0
    // to 4. With n < 8, the kernels are skipped and the start values z w^k serve directly.
    const std::size_t whole = n / kLanes * kLanes;
    if (whole > 0) {
        if (cpu::use_avx2()) {
            osc_lanes_avx2(l, p.c, p.d, out.first(whole));
        } else {
            osc_lanes_128(l, p.c, p.d, out.first(whole));
        }
    }
    for (std::size_t k = 0; whole + k < n; ++k) out[whole + k] += l.im[k];
    // The phasor advances by the exact f64 w^n, not from the f32 lanes.
    return mul(z, steps.pown);
}

Cx add_osc_stereo(Cx z, Cx w, const Steps& steps, float w0, float w1, float w2, std::span<float> left,
                  std::span<float> right) {
    if (left.empty()) return z;
    // Samples are written up to the shorter span, but the returned phasor moves by the n that
    // steps was built for.
    const std::size_t n = std::min(left.size(), right.size());
    OscLanes l = start_lanes(z, w);
    const Step32 p = to_f32(steps.pow8);
    const std::size_t whole = n / kLanes * kLanes;
    if (whole > 0) {
        if (cpu::use_avx2()) {
            osc_lanes_stereo_avx2(l, p.c, p.d, w0, w1, w2, left.first(whole), right.first(whole));
        } else {
            osc_lanes_stereo_128(l, p.c, p.d, w0, w1, w2, left.first(whole), right.first(whole));
        }
    }
    for (std::size_t k = 0; whole + k < n; ++k)
        pair_tail_sample(whole + k, l.re[k], l.im[k], w0, w1, w2, nullptr, true, left.data(), right.data());
    return mul(z, steps.pown);
}

void pair_tail_sample(std::size_t i, float re, float im, float w0, float w1, float w2, const float* g, bool stereo,
                      float* left, float* right) {
    // Mono ignores the weights and never touches right.
    if (!stereo) {
        left[i] += g != nullptr ? im * g[i] : im;
        return;
    }
    float l = w0 * im;
    float r = w2 * re + w1 * im;
    if (g != nullptr) {
        l = l * g[i];
        r = r * g[i];
    }
    left[i] += l;
    right[i] += r;
}

std::pair<Cx, Cx> add_osc_pair(const PairOsc& a, const PairOsc& b, bool stereo, std::span<float> left,
                               std::span<float> right) {
    const std::size_t n = left.size();
    if (n == 0) return {a.z, b.z};
    const auto lane_osc = [](const PairOsc& o) {
        const Step32 p = to_f32(o.steps.pow8);
        // An empty envelope becomes a null pointer, which pair_tail_sample reads as no envelope.
        return LaneOsc{start_lanes(o.z, o.w), p.c, p.d, o.w0, o.w1, o.w2, o.env.empty() ? nullptr : o.env.data()};
    };
    LaneOsc la = lane_osc(a);
    LaneOsc lb = lane_osc(b);
    const std::size_t whole = n / kLanes * kLanes;
    if (whole > 0) {
        // The engine pairs oscillators only on its vector path; the scalar
        // twin keeps the routine safe (and identical) where AVX2 is absent.
        if (cpu::use_avx2()) {
            osc_lanes_pair_avx2(la, lb, stereo, left.first(whole), right.first(whole));
        } else {
            osc_lanes_pair_plain(la, lb, stereo, left.first(whole), right.first(whole));
        }
    }
    for (std::size_t k = 0; whole + k < n; ++k) {
        pair_tail_sample(whole + k, la.lanes.re[k], la.lanes.im[k], la.w0, la.w1, la.w2, la.env, stereo, left.data(),
                         right.data());
        pair_tail_sample(whole + k, lb.lanes.re[k], lb.lanes.im[k], lb.w0, lb.w1, lb.w2, lb.env, stereo, left.data(),
                         right.data());
    }
    return {mul(a.z, a.steps.pown), mul(b.z, b.steps.pown)};
}

Cx run_osc(Osc& o, Cx w, bool stereo, std::span<float> left, std::span<float> right, std::span<float> left_only,
           std::span<float> right_only) {
    const std::size_t n = left.size();
    // The powers are taken for the full n before routing, so every branch advances the phasor by
    // the same w^n.
    const Steps steps = step_powers(o, w, n);
    if (!stereo) return add_osc(o.state, w, steps, left);
    switch (kind_of(o)) {
        // One-sided oscillators are added at unit gain into their own lane, and their weights are
        // not applied here.
        case OscKind::LeftOnly: return add_osc(o.state, w, steps, left_only.first(n));
        case OscKind::RightOnly: return add_osc(o.state, w, steps, right_only.first(n));
        case OscKind::Full: break;
    }
    return add_osc_stereo(o.state, w, steps, o.left_gain, o.right_sin, o.right_cos, left, right.first(n));
}

Cx add_less(Osc& o, Cx w, bool stereo, std::span<float> less) {
    float g = 1.0f;
    float f = 0.0f;
    if (stereo) {
        if (kind_of(o) == OscKind::Full) {
            // Mid = (left + right) / 2 = ((w0 + w1) Im + w2 Re) / 2. Im of z (g + i f) is g Im + f
            // Re, which matches when g = (w0 + w1) / 2 and f = w2 / 2.
            g = (o.right_sin + o.left_gain) * 0.5f;
            f = o.right_cos * 0.5f;
        } else {
            g = kHalfSqrt2;
        }
    }
    // When less.size() differs from the n run_osc used, the w^n cache entry is replaced.
    const Steps steps = step_powers(o, w, less.size());
    // The send is the oscillator's mid signal: start from z (g + i f) times
    // the less gain.
    const double gx = g * o.less_gain;
    const double fx = f * o.less_gain;
    // Folds the mid weighting into the starting phasor, so add_osc can render it as a plain mono
    // oscillator while o.state stays untouched. For example, w0 = w1 = 1 and w2 = 0 give g = 1 and
    // f = 0, so the send is Im times less_gain.
    const Cx z{o.state.re * gx - o.state.im * fx, o.state.im * gx + o.state.re * fx};
    return add_osc(z, w, steps, less);
}

}  // namespace corvalune::stream
