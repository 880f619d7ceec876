#include <dlfcn.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "engine/util/dmath.hpp"
#include "engine/util/fft.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;

namespace {

// FFTW's twiddle factors must come from the deterministic sincos: the symbol
// the dynamic linker hands out for "sincos" is the program's own.
TEST(FftDeterminism, TwiddlesUseTheDeterministicSincos) {
    void* bound = dlsym(RTLD_DEFAULT, "sincos");
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound, reinterpret_cast<void*>(&::sincos));
    double s = 0.0;
    double c = 0.0;
    ::sincos(1e6, &s, &c);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(s), std::bit_cast<std::uint64_t>(dm::sin(1e6)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(c), std::bit_cast<std::uint64_t>(dm::cos(1e6)));
}

std::uint64_t mix(std::uint64_t h, std::complex<double> z) {
    const std::uint64_t re = std::bit_cast<std::uint64_t>(z.real());
    const std::uint64_t im = std::bit_cast<std::uint64_t>(z.imag());
    return splitmix_finalise(splitmix_finalise(h ^ re) ^ im);
}

// Bits of large transforms, pinned: sizes where the C library's sincos gave
// different twiddles with and without FMA.
TEST(FftDeterminism, LargeTransformBitsArePinned) {
    std::uint64_t h = 0;
    for (const std::size_t n : {12345u, 48000u, 65536u}) {
        SplitMix64 rng(n);
        std::vector<double> in(n);
        for (double& v : in) v = rng.uniform() - 0.5;
        std::vector<std::complex<double>> out(n / 2 + 1);
        fft::real(n).forward(in, out);
        std::vector<std::complex<double>> a(n);
        std::vector<std::complex<double>> b(n);
        for (auto& z : a) z = {rng.uniform(), rng.uniform()};
        fft::complex(n).forward(a, b);
        for (const auto& z : out) h = mix(h, z);
        for (const auto& z : b) h = mix(h, z);
    }
    EXPECT_EQ(h, 0x880fb132219bf93fULL) << std::hex << h;
}

}  // namespace
