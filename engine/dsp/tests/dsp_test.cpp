/*
 * Checks dsp::fft_convolve against a plain double-loop convolution over a grid of response and
 * signal lengths, and checks its empty-input and single-tap cases. Every input is seeded noise, so
 * each length pair gives the same data on every run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/dsp/dsp.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;

namespace {

std::vector<double> noise(std::size_t n, std::uint64_t seed) {
    SplitMix64 r(seed);
    std::vector<double> v(n);
    for (auto& x : v) x = 2 * r.uniform() - 1;
    return v;
}

std::vector<double> direct(const std::vector<double>& x, const std::vector<double>& h) {
    // A full linear convolution has n + m - 1 outputs; for example, 3 samples through a 2-tap
    // response give 4.
    std::vector<double> y(x.size() + h.size() - 1, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) {
        for (std::size_t k = 0; k < h.size(); ++k) y[i + k] += x[i] * h[k];
    }
    return y;
}

}  // namespace

// Responses around the transform-size steps (2048 fits 4096 points, 2049
// needs 8192) and signals shorter than, equal to and longer than one hop.
TEST(FftConvolve, EqualsDirectConvolution) {
    const std::size_t responses[] = {1, 2, 300, 2048, 2049, 5000};
    const std::size_t signals[] = {1, 100, 2049, 4096, 4097, 13000};
    for (std::size_t m : responses) {
        // Seeding by length gives each response and signal its own fixed noise. The +7 keeps equal
        // lengths, such as 2049 and 2049, from sharing a seed.
        const auto h = noise(m, m);
        for (std::size_t n : signals) {
            const auto x = noise(n, n + 7);
            const auto got = dsp::fft_convolve(x, h);
            const auto want = direct(x, h);
            ASSERT_EQ(got.size(), n + m - 1) << m << " " << n;
            // Rounding grows with the number of summed taps, so the bound scales with sqrt(m); for
            // m = 2048 it is about 4.5e-10.
            const double tolerance = 1e-12 * std::sqrt(static_cast<double>(m)) * 10;
            for (std::size_t i = 0; i < want.size(); ++i) {
                ASSERT_NEAR(got[i], want[i], tolerance) << "response " << m << ", signal " << n << ", at " << i;
            }
        }
    }
}

TEST(FftConvolve, EdgeCases) {
    const auto x = noise(5000, 1);
    // An empty operand on either side must give an empty result, not a sized one.
    EXPECT_TRUE(dsp::fft_convolve({}, x).empty());
    EXPECT_TRUE(dsp::fft_convolve(x, {}).empty());
    const std::vector<double> gain{-0.5};
    const auto y = dsp::fft_convolve(x, gain);
    ASSERT_EQ(y.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], -0.5 * x[i], 1e-15) << i;
}
