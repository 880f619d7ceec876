#pragma once
// SplitMix64: the one seeded random stream of the engine. Every seeded choice
// (per-key character, strand layouts, phases, noise) draws from its own stream
// so that a render is the same on every run and every machine.
#include <cstdint>

namespace corvalune {

// The golden-ratio increment, also used to spread seeds before XOR-ing them
// with a use's own constant.
inline constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// The SplitMix64 finaliser on its own, for hashing a value into 64 bits.
constexpr std::uint64_t splitmix_finalise(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

class SplitMix64 {
public:
    constexpr explicit SplitMix64(std::uint64_t state) : state_(state) {}

    // Next 64-bit output: advance by the golden increment (wrapping), finalise.
    constexpr std::uint64_t next() {
        state_ += kGolden;
        return splitmix_finalise(state_);
    }

    // Uniform in [0, 1): the top 53 bits times 2^-53.
    constexpr double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // Near-Gaussian: 1.732 x (sum of four consecutive uniforms) - 3.464, summed
    // left to right. Mean 0, variance close to 1, bounded to +-3.464.
    constexpr double gaussian() {
        double sum = uniform();
        sum += uniform();
        sum += uniform();
        sum += uniform();
        return 1.732 * sum - 3.464;
    }

    constexpr std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

}  // namespace corvalune
