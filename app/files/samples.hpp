#pragma once
// The one float-to-integer sample conversion of every integer output (FLAC,
// 16- and 24-bit WAV): clamp to -1..1, scale by 2^(bits-1) - 1 in single
// precision, round half away from zero; not-a-number gives 0; no dither. Full
// scale maps to ±(2^(bits-1) - 1), so the most negative code is never written.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/util/numeric.hpp"

namespace corvalune::app {

// 2^(bits-1) - 1, exact in single precision for bits up to 25.
constexpr float full_scale(int bits) {
    return static_cast<float>((std::int32_t{1} << (bits - 1)) - 1);
}

// One sample at `scale` = full_scale(bits).
inline std::int32_t to_integer(float sample, float scale) {
    const float x = num::clamp(sample, -1.0f, 1.0f) * scale;
    if (x != x) return 0;
    // |x| < 2^24, so the truncation is defined and x - t is exact: rounding
    // by the fraction gives halves away from zero without a library call,
    // and the loop below vectorises.
    std::int32_t t = static_cast<std::int32_t>(x);
    const float frac = x - static_cast<float>(t);
    t += static_cast<std::int32_t>(frac >= 0.5f) - static_cast<std::int32_t>(frac <= -0.5f);
    return t;
}

// Interleaves frames left, right, left, right... converted to `bits`-bit
// integers into out (2 × frames values), shifted left by `shift` bits.
inline void interleave_integers(std::span<const float> left, std::span<const float> right, int bits,
                                int shift, std::span<std::int32_t> out) {
    const float scale = full_scale(bits);
    const std::size_t frames = out.size() / 2;
    for (std::size_t k = 0; k < frames; ++k) {
        out[2 * k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(to_integer(left[k], scale)) << shift);
        out[2 * k + 1] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(to_integer(right[k], scale)) << shift);
    }
}

}  // namespace corvalune::app
