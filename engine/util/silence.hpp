#pragma once
// The exact silence test every stage uses to skip work: all samples zero,
// either sign. Tested a chunk at a time on the bit patterns, so the compiler
// can vectorise it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvalune {

inline bool is_silent(std::span<const float> x) {
    constexpr std::size_t kChunk = 64;
    const float* p = x.data();
    std::size_t i = 0;
    for (; i + kChunk <= x.size(); i += kChunk) {
        std::uint32_t bits = 0;
        for (std::size_t k = 0; k < kChunk; ++k) bits |= std::bit_cast<std::uint32_t>(p[i + k]) & 0x7FFFFFFFu;
        if (bits != 0) return false;
    }
    for (; i < x.size(); ++i)
        if (p[i] != 0.0f) return false;
    return true;
}

}  // namespace corvalune
