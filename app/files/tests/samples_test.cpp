/*
 * Tests to_integer and interleave_integers, which turn float samples into signed integers. A slow
 * reference states the rule: not-a-number becomes 0, the sample is clamped to [-1, 1], scaled by
 * full scale and rounded half away from zero. Fixed cases pin the edge values. Two sweeps compare
 * against the reference near exact halves and across the bit patterns of [-1.25, 1.25], and a last
 * case checks interleaving, the shorter channel and the shift.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "app/files/samples.hpp"

using namespace corvalune;
using namespace corvalune::app;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The rule written the slow, obvious way.
std::int32_t reference(float sample, int bits) {
    if (std::isnan(sample)) return 0;
    const float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
    // Full scale is symmetric, 2^(bits-1) - 1. For 24 bits that is 8388607, so -1 maps to -8388607
    // and -8388608 is never produced. A sample of 0.5 scales to 4194303.5, which std::round takes
    // to 4194304.
    const float scaled = clamped * static_cast<float>((1 << (bits - 1)) - 1);
    return static_cast<std::int32_t>(std::round(scaled));
}

}  // namespace

TEST(SampleConversion, FixedPoints) {
    struct Case {
        float sample;
        std::int32_t s24, s16;
    };
    // Overs and infinities clamp to full scale, while NaN of either sign and values far below half
    // a step give 0.
    const std::vector<Case> cases = {
        {1.5f, 8388607, 32767},      {-1.5f, -8388607, -32767}, {1.0f, 8388607, 32767},
        {-1.0f, -8388607, -32767},   {kInf, 8388607, 32767},    {-kInf, -8388607, -32767},
        {0.5f, 4194304, 16384},      {-0.5f, -4194304, -16384}, {kNaN, 0, 0},
        {-kNaN, 0, 0},               {0.0f, 0, 0},              {-0.0f, 0, 0},
        {1e-30f, 0, 0},              {std::numeric_limits<float>::denorm_min(), 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_integer(c.sample, full_scale(24)), c.s24) << c.sample;
        EXPECT_EQ(to_integer(c.sample, full_scale(16)), c.s16) << c.sample;
    }
}

TEST(SampleConversion, MatchesRoundHalfAwayFromZeroAcrossTheRange) {
    for (int bits : {16, 24}) {
        const float scale = full_scale(bits);
        // Exact halves and their neighbours, where a rounding shortcut fails.
        for (std::int32_t k = -(1 << (bits - 1)); k < (1 << (bits - 1)); k += 7919) {
            // The offsets place the scaled value at k ± 0.5 and at the neighbouring floats just
            // below and above a half.
            for (float offset : {0.5f, -0.5f, 0.49999997f, 0.50000006f}) {
                const float sample = (static_cast<float>(k) + offset) / scale;
                ASSERT_EQ(to_integer(sample, scale), reference(sample, bits)) << bits << " " << sample;
            }
        }
        // A sweep over the bit patterns of [-1.25, 1.25].
        const std::uint32_t top = std::bit_cast<std::uint32_t>(1.25f);
        for (std::uint32_t pattern = 0; pattern <= top; pattern += 613) {
            for (float sample : {std::bit_cast<float>(pattern), -std::bit_cast<float>(pattern)}) {
                ASSERT_EQ(to_integer(sample, scale), reference(sample, bits)) << bits << " " << sample;
            }
        }
    }
}

TEST(SampleConversion, InterleavesAndShifts) {
    const std::vector<float> left = {0.5f, -1.0f, kNaN};
    const std::vector<float> right = {-0.25f, 2.0f, 0.0f, 9.0f};
    std::vector<std::int32_t> out(6);
    // Right has one more sample than left, so three frames fill the six slots and 9.0 is never
    // read. A shift of 8 multiplies each value by 256. For example, -0.25 scales to -2097151.75,
    // which rounds to -2097152, and 2.0 clamps to 8388607.
    interleave_integers(left, right, 24, 8, out);
    const std::vector<std::int32_t> expected = {4194304 * 256, -2097152 * 256, -8388607 * 256,
                                                8388607 * 256, 0,              0};
    EXPECT_EQ(out, expected);
}
