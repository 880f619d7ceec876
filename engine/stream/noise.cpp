/*
 * Builds a band-pass-filtered noise burst for a note and adds it into output buffers. The
 * generator seed and filter history persist in the Noise, so consecutive add calls continue one
 * noise stream, age advancing by each span's length.
 */
#include "engine/stream/noise.hpp"

#include <numbers>

#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream {

namespace {
constexpr std::uint64_t kNoiseSalt = 0x9E3779B9D830BCCBULL;
}

Noise Noise::from_burst(const NoiseBurst& burst, double level_factor, double ramp, double onset,
                        std::uint64_t note_seed, double rate) {
    Noise n;
    const double omega = 2.0 * std::numbers::pi * burst.centre_hz / rate;
    const double alpha = dm::sin(omega) / 1.8;
    const double a0 = 1.0 + alpha;
    n.b0 = alpha / a0;
    n.b2 = -alpha / a0;
    n.a1 = -2.0 * dm::cos(omega) / a0;
    n.a2 = (1.0 - alpha) / a0;
    n.gain = burst.level * level_factor;
    n.decay = burst.decay_time;
    // Attack length in frames, at least 0.4 ms and at least one frame: with ramp and onset 0 at
    // 48000 Hz it is 19.2 frames.
    n.attack_len = num::max(num::max(0.6 * ramp + 0.7 * onset, 0.0004) * rate, 1.0);
    // After eight decay times the envelope is e^-8, about 0.0003, and add writes nothing past it.
    n.length = num::saturate<std::uint64_t>(8.0 * burst.decay_time * rate);
    n.seed = note_seed ^ kNoiseSalt;
    return n;
}

void Noise::add(std::span<float> out, std::uint64_t age, double rate) {
    for (std::size_t i = 0; i < out.size() && age + i < length; ++i) {
        seed += kGolden;
        // The top 53 bits become a double in [0, 1), which the next line maps to [-1, 1).
        const double u = static_cast<double>(splitmix_finalise(seed) >> 11) * 0x1.0p-53;
        const double x = (u + u) - 1.0;
        const double y = ((b2 * x2 + b0 * x) - a1 * y1) - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        const double a = static_cast<double>(age + i);
        const double onset = num::min(a / attack_len, 1.0);
        const double env = dm::exp((-a / rate) / decay);
        out[i] += static_cast<float>(((env * onset) * gain) * y);
    }
}

}  // namespace corvalune::stream
