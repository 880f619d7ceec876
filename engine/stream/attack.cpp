/*
 * Finishes one voice's segment in place on its channel buffers. finish_voice shapes the attack of
 * the partial sum, then adds the noise burst, residual and knock, which thereby escape the
 * fade-in, and finally pans everything into the engine's lanes. Each step reads its source at the
 * voice's age plus the frame offset and stops once that passes the source's length.
 */
#include "engine/stream/attack.hpp"

#include <algorithm>
#include <numbers>

#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::stream::synth {
namespace {

constexpr double kPi = std::numbers::pi;

// 0.5 - 0.5 cos(pi t / len): a raised cosine from 0 to 1 over len samples.
float raised_cosine(double t, double len) { return static_cast<float>(0.5 - 0.5 * dm::cos(kPi * t / len)); }

}  // namespace

void shape_attack(const Voice& v, const Channels& ch, std::span<float> knock) {
    // Past both the fade and the rise the envelope is 1 everywhere, so nothing needs doing.
    if (v.age >= std::max(v.fade_len, v.rise_len)) return;
    const auto fade = static_cast<double>(v.fade_len);
    const auto rise = static_cast<double>(v.rise_len);
    const auto contact = static_cast<double>(v.contact_len);
    const float send = v.impact_gain * 0.5f;
    for (std::size_t k = 0; k < ch.size(); ++k) {
        const auto t = static_cast<double>(v.age + k);
        float env = 1.0f;
        if (t < fade) env = raised_cosine(t, fade);
        // At t = fade_len / 2 with rise_tau equal to t, the product is 0.5 × (1 − e^−1) ≈ 0.32.
        if (t < rise) env = env * static_cast<float>(1.0 - dm::exp(-t / v.rise_tau));
        if (v.impact_gain > 0.0f) {
            // The part of the voice that the fade-in holds back, at most the
            // impact envelope, goes to the knock lane.
            const float w = t < contact ? raised_cosine(t, contact) : 1.0f;
            const float e = static_cast<float>(dm::exp(-t / v.impact_tau)) * w;
            // The knock send reads the sample before env scales it, with a stereo voice mixed to
            // mono.
            const float x = v.stereo ? (ch.left[k] + ch.right[k]) * 0.5f : ch.left[k];
            // The factor is the contact ramp minus the envelope, never below zero nor above the
            // decaying impact curve: with w = 1, env = 0.3 and e = 0.5 it is 0.5.
            knock[k] += num::min(e, num::max(w - env, 0.0f)) * send * x;
        }
        ch.left[k] *= env;
        if (v.stereo) ch.right[k] *= env;
        if (v.less_send) ch.less[k] *= env;
    }
}

void add_noise(Voice& v, const Channels& ch, double rate) {
    if (!v.noise || v.age >= v.noise->length) return;
    if (!v.stereo) {
        v.noise->add(ch.left, v.age, rate);
        return;
    }
    const std::span<float> burst = ch.left_only;
    // The scratch lane is cleared first, since add sums into its target, as the mono path shows.
    std::fill(burst.begin(), burst.end(), 0.0f);
    v.noise->add(burst, v.age, rate);
    for (std::size_t k = 0; k < ch.size(); ++k) {
        ch.left[k] += burst[k];
        ch.right[k] += burst[k];
    }
}

void add_residual(const Voice& v, const Channels& ch, float share, const VoiceLanes& lanes) {
    const std::vector<float>& first = v.residual;
    if (v.age >= first.size()) return;
    // A mono voice, or a stereo one without a second residual, uses the first residual for both
    // sides.
    const std::vector<float>& second = v.stereo && !v.residual_second.empty() ? v.residual_second : first;
    const float keep = 1.0f - share;
    const std::size_t end = std::min(first.size(), second.size());
    for (std::size_t k = 0; k < ch.size() && v.age + k < end; ++k) {
        const float xl = first[v.age + k];
        const float xr = second[v.age + k];
        ch.left[k] += keep * xl;
        if (v.stereo) ch.right[k] += keep * xr;
        // The share goes straight to the voice lanes and never reaches the feed, while the kept
        // part also reaches the feed through mix_lanes. With share 0.25, three quarters of the
        // residual reach the soundboard input.
        lanes.left[k] += (xl * share) * v.pan_left;
        lanes.right[k] += (xr * share) * v.pan_right;
    }
}

void add_knock(const Voice& v, std::span<float> knock) {
    if (v.age >= v.knock_len) return;
    const auto len = static_cast<double>(v.knock_len);
    for (std::size_t k = 0; k < knock.size() && v.age + k < v.knock_len; ++k) {
        const auto t = static_cast<double>(v.age + k);
        // A half sine, zero at both ends and peaking at knock_len / 2 with knock_amp.
        knock[k] += static_cast<float>(dm::sin(kPi * t / len) * v.knock_amp);
    }
}

void mix_lanes(const Voice& v, const Channels& ch, const VoiceLanes& lanes) {
    const std::size_t n = ch.size();
    if (v.stereo) {
        for (std::size_t k = 0; k < n; ++k) {
            lanes.left[k] += v.pan_left * ch.left[k];
            lanes.right[k] += v.pan_right * ch.right[k];
            // The feed takes the mid signal, unpanned.
            lanes.feed[k] += (ch.left[k] + ch.right[k]) * 0.5f;
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            const float x = ch.left[k];
            lanes.left[k] += v.pan_left * x;
            lanes.right[k] += v.pan_right * x;
            lanes.feed[k] += x;
        }
    }
    if (v.less_send)
        for (std::size_t k = 0; k < n; ++k) lanes.less[k] += ch.less[k];
}

void finish_voice(Voice& v, const Channels& ch, const VoiceLanes& lanes, float residual_share, double rate) {
    // shape_attack runs first, so its envelope scales only the partials, and the extras added
    // after it start at full level.
    shape_attack(v, ch, lanes.knock);
    add_noise(v, ch, rate);
    add_residual(v, ch, residual_share, lanes);
    add_knock(v, lanes.knock);
    mix_lanes(v, ch, lanes);
}

}  // namespace corvalune::stream::synth
