#pragma once
// Helpers shared by the kernel tests: running a case on the vector and the
// plain path in one binary, and comparing float buffers bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/stream/phasor.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream::test {

// The paths this processor can run: the plain one always, AVX2 when present.
inline std::vector<bool> paths() {
    if (cpu::has_avx2()) return {true, false};
    return {false};
}

// Forces the plain path on or off for one scope; restores the choice in force
// before (the environment's, for the plain-path test run) afterwards.
class PathScope {
public:
    explicit PathScope(bool vector) : was_forced_(cpu::has_avx2() && !cpu::use_avx2()) { cpu::force_plain(!vector); }
    ~PathScope() { cpu::force_plain(was_forced_); }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

private:
    bool was_forced_;
};

inline std::string path_name(bool vector) { return vector ? "avx2" : "plain"; }

// Index of the first sample whose bits differ, or -1.
inline long first_difference(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return static_cast<long>(i);
    return -1;
}

inline bool same(Cx a, Cx b) { return same_bits(a, b); }

// A stream of test values.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : rng_(seed) {}
    double uniform(double lo, double hi) { return lo + (hi - lo) * rng_.uniform(); }
    float f32(float lo, float hi) { return static_cast<float>(uniform(lo, hi)); }
    std::vector<float> buffer(std::size_t n) {
        std::vector<float> v(n);
        for (float& x : v) x = f32(-0.5f, 0.5f);
        return v;
    }
    // A decaying rotation at a random audible frequency.
    Cx rotation() {
        const double omega = uniform(0.001, 3.0);
        const double rho = uniform(0.9995, 0.99999);
        return {rho * dm::cos(omega), rho * dm::sin(omega)};
    }
    Cx phasor() { return {uniform(-0.3, 0.3), uniform(-0.3, 0.3)}; }

private:
    SplitMix64 rng_;
};

}  // namespace corvalune::stream::test
