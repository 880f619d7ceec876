/*
 * Builds voices, settings and a sympathetic-string bank by hand for the kernel tests, with fixed
 * partials, weights and strands and no engine involved. `make_voice` takes a `VoiceSpec`, draws
 * the partials through `voice_partials`, and turns each partial into an oscillator with mic
 * weights from the settings. It fills strand, drift and extra-sound fields only when the spec asks
 * for them. Random values all come from the caller's `Draw`, in a fixed order: partial phases,
 * then the pan angle, then the residual buffers.
 */
#pragma once
// Hand-built voices for the kernel tests: known partials, weights, strands
// and extras, without an engine around them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "engine/model/sympathetic.hpp"
#include "engine/stream/bank.hpp"
#include "engine/stream/kernel.hpp"
#include "engine/stream/tests/paths.hpp"
#include "engine/util/dmath.hpp"

namespace corvalune::stream::test {

inline constexpr double kRate = 48000.0;

// The damper drop gain is −12 dB, about 0.251, and the release floor is −40 dB, exactly 0.01. The
// smoothing coefficients are built for 70 ms and 8 ms at `kRate`.
inline synth::Settings kernel_settings() {
    synth::Settings s;
    s.damper_drop_gain = static_cast<float>(dm::pow(10.0, -12.0 / 20.0));
    s.release_floor = static_cast<float>(dm::pow(10.0, -40.0 / 20.0));
    s.smooth_70ms = synth::smoothing(0.07, kRate);
    s.smooth_8ms = synth::smoothing(0.008, kRate);
    s.tone_match = 0.3f;
    s.rebuilt_resonance = true;
    s.resonance = 0.5;
    s.resonance_corner = 1000.0;
    s.seed = 5;
    s.stereo_spread = 0.8;
    s.stereo_low = 0.35;
    s.character_seed = 3;
    s.character_share = 0.3;
    return s;
}

// Builds 88 keys with four harmonics each, and key k sits at 27.5·2^(k/12) Hz, so key 48 is 440
// Hz. The last field is 12+n for keys up to 67 and 0 above. Every key gets 0.8 in the bank's
// per-key vector.
inline Bank test_bank() {
    std::vector<sympathetic::TableString> strings;
    for (std::size_t k = 0; k < 88; ++k) {
        const double f0 = 27.5 * std::pow(2.0, static_cast<double>(k) / 12.0);
        for (int n = 1; n <= 4; ++n)
            strings.push_back({f0 * n, k, 0.3 + 0.2 * n, k > 67 ? 0.0 : 12.0 + n});
    }
    return Bank(sympathetic::StringTable(std::move(strings)), std::vector<float>(88, 0.8f));
}

struct VoiceSpec {
    std::size_t key = 40;
    bool stereo = false;
    std::uint32_t strand_mode = synth::kStrandNone;
    bool interaction = false;
    bool less = false;
    bool extras = false;
    std::size_t start = 0;
    std::size_t partials = 30;
    double damp_scale = 1.0;  // multiplies every partial's damped rate
};

// Partial n is stretched by 1+0.0003n². For key 40 (f0 ≈ 277 Hz), the tenth partial lands 3% above
// 10·f0. Amplitudes fall as 0.2·0.8^(n−1), and each partial draws one phase from `draw`.
inline std::vector<Partial> voice_partials(const VoiceSpec& s, Draw& draw) {
    const double f0 = 27.5 * std::pow(2.0, static_cast<double>(s.key) / 12.0);
    std::vector<Partial> p;
    for (std::size_t i = 0; i < s.partials; ++i) {
        const auto n = static_cast<double>(i + 1);
        p.push_back({f0 * n * (1.0 + 0.0003 * n * n), 0.2 * std::pow(0.8, n - 1.0), 0.5 + 0.3 * n,
                     (15.0 + n) * s.damp_scale, draw.uniform(0.0, 6.28)});
    }
    return p;
}

inline strands::Interaction test_interaction() {
    strands::Interaction in;
    in.links = {{0, 1, 0.4, 0.7, 0.3, 0.8, 0.2, 2.1, 1.0}, {2, 5, 0.3, 1.1, -0.4, 0.5, 0.1, 3.3, 0.2},
                {1, 7, 0.2, 0.5, 2.0, 1.2, 0.3, 1.7, -1.0}};
    for (std::size_t s = 0; s < strands::kStrands; ++s) in.onset[s] = {0.3 - 0.05 * static_cast<double>(s), 0.15};
    return in;
}

inline synth::Voice make_voice(const VoiceSpec& s, Draw& draw, const synth::Settings& settings) {
    synth::Voice v;
    v.key = s.key;
    v.start = s.start;
    // Sixty seconds at 48 kHz gives 2,880,000 frames.
    v.max_age = static_cast<std::uint64_t>(60.0 * kRate);
    v.stereo = s.stereo;
    const std::vector<Partial> partials = voice_partials(s, draw);
    const std::vector<Weights> w = mic_weights(settings.mics(), s.key, partials, true);
    for (std::size_t i = 0; i < partials.size(); ++i) {
        // With `less` set, partials whose index is not a multiple of 3 send 0.3, and `less_send`
        // becomes true when any partial sends.
        const float less = s.less && i % 3 != 0 ? 0.3f : 0.0f;
        // Only the first `kStrands` partials get a strand. The loop below reads `partials[k]` for
        // every strand, so the spec needs at least `kStrands` partials.
        const std::uint8_t strand = i < strands::kStrands ? static_cast<std::uint8_t>(i) : kNoStrand;
        v.oscs.push_back(make_osc(partials[i], w[i], less, strand, kRate));
        v.less_send = v.less_send || less != 0.0f;
    }
    v.strand_mode = s.strand_mode;
    if (s.strand_mode != synth::kStrandNone) {
        if (s.interaction) v.interaction = test_interaction();
        for (std::size_t k = 0; k < strands::kStrands; ++k) {
            v.strand_freq[k] = partials[k].freq;
            v.strand_gain[k] = 1.0;
            v.strand_target[k] = 1.0;
            v.drift_depth[k] = {0.02, 1.2};
        }
        v.drift_smooth = 0.6;
        v.drift_loud_smooth = 0.9;
        v.drift_scale = 1.5;
        v.drift_loud_scale = 1.2;
        v.drift_loud_gain = 0.02;
        v.drift_loud_pitch = 1.0;
        v.drift_seed = 0xD71F7 + s.key;
    }
    v.damper_sens = 0.7f;
    // Maps the draw onto 0..π/2 for an equal-power pan: the two gains' squares always sum to 2,
    // and the centre gives 1 on each side.
    const double theta = (draw.uniform(-0.5, 0.5) + 0.5) * std::numbers::pi / 2.0;
    v.pan_left = static_cast<float>(std::numbers::sqrt2 * dm::cos(theta));
    v.pan_right = static_cast<float>(std::numbers::sqrt2 * dm::sin(theta));
    if (s.extras) {
        v.noise = Noise::from_burst({0.05, 2000.0, 0.01}, 1.0, 0.002, 0.003, 99 + s.key, kRate);
        v.residual = draw.buffer(700);
        for (float& x : v.residual) x *= 0.1f;
        // Only even keys get a second residual buffer, so tests can cover voices with and without
        // one.
        if (s.key % 2 == 0) {
            v.residual_second = draw.buffer(650);
            for (float& x : v.residual_second) x *= 0.1f;
        }
        v.knock_amp = 0.02;
        v.knock_len = 200;
        v.fade_len = 96;
        v.rise_len = 150;
        v.rise_tau = 20.0;
        v.contact_len = 40;
        v.impact_tau = 100.0;
        v.impact_gain = 0.5f;
    }
    return v;
}

}  // namespace corvalune::stream::test
