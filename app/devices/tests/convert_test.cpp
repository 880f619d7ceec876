// The exclusive output's conversions: exact values at the edges of each
// format, the gain ramp across a period, and the 16-bit dither.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "app/devices/convert.hpp"

namespace corvalune::devices {
namespace {

// Each call starts from a fresh Dither, so every result is repeatable. The buffer size assumes two
// samples a frame, so `samples` must have an even count. For example, two samples at int32 give 8
// * 2 / 2 = 8 bytes.
std::vector<std::byte> run(std::vector<float> samples, SampleFormat format, float from = 1.0f, float step = 0.0f) {
    Dither dither;
    std::vector<std::byte> out(frame_bytes(format) * samples.size() / 2);
    convert(samples, from, step, format, dither, out);
    return out;
}

// Reads the i-th 32-bit word in host byte order through memcpy, so the byte buffer never has to be
// aligned for int32_t.
std::int32_t int32_at(const std::vector<std::byte>& bytes, std::size_t i) {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
}

// Widens each byte to int so that a failed comparison prints numbers.
std::vector<int> bytes_of(const std::vector<std::byte>& bytes) {
    std::vector<int> out;
    for (const std::byte b : bytes) out.push_back(static_cast<int>(b));
    return out;
}

// Feeding this value checks that a non-number comes out as zero instead of reaching the integer
// casts.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(Convert, IntegerFormatsClampRoundAndZeroNonNumbers) {
    struct Case {
        SampleFormat format;
        float x;
        std::int32_t expected;
    };
    // Full scale is 2^31 (int32) or 2^23 (24-bit), clamped at the type's top. For example, 0.5 *
    // 2^31 = 1073741824, 0.25 * 2^23 = 2097152, and 2.0 clamps to 2147483647.
    const Case cases[] = {
        {SampleFormat::int32, 1.0f, 2147483647},
        {SampleFormat::int32, -1.0f, -2147483647 - 1},
        {SampleFormat::int32, 0.5f, 1073741824},
        {SampleFormat::int32, 2.0f, 2147483647},
        {SampleFormat::int32, nan, 0},
        // Half a step rounds away from zero.
        {SampleFormat::int32, static_cast<float>(-0.5 / 2147483648.0), -1},
        {SampleFormat::int24_in_32, 1.0f, 8388607},
        {SampleFormat::int24_in_32, -1.0f, -8388608},
        {SampleFormat::int24_in_32, 0.25f, 2097152},
        {SampleFormat::int24_in_32, static_cast<float>(0.5 / 8388608.0), 1},
        {SampleFormat::int24_in_32, nan, 0},
    };
    // The right sample of each frame is zero and must stay zero, which shows the left value never
    // spills into its neighbour.
    for (const Case& c : cases) {
        const auto out = run({c.x, 0.0f}, c.format);
        EXPECT_EQ(int32_at(out, 0), c.expected) << static_cast<int>(c.format) << " " << c.x;
        EXPECT_EQ(int32_at(out, 1), 0);
    }
}

// -1 is 0x800000 and +1 is 0x7FFFFF, each written as three bytes low byte first. 0x123456 / 2^23
// comes back as exactly 56 34 12, and the NaN partner comes back as three zero bytes.
TEST(Convert, Packed24WritesThreeBytesLeastSignificantFirst) {
    EXPECT_EQ(bytes_of(run({-1.0f, 1.0f}, SampleFormat::int24_packed)),
              (std::vector<int>{0x00, 0x00, 0x80, 0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(bytes_of(run({static_cast<float>(0x123456) / 8388608.0f, nan}, SampleFormat::int24_packed)),
              (std::vector<int>{0x56, 0x34, 0x12, 0, 0, 0}));
}

TEST(Convert, FloatIsTheGainTimesTheSampleAndNonNumbersBecomeZero) {
    const auto out = run({0.75f, nan, -0.5f, 0.25f}, SampleFormat::float32, 0.5f, 0.25f);
    const float expected[] = {0.375f, 0.0f, -0.375f, 0.1875f};
    for (std::size_t i = 0; i < 4; ++i) {
        float v;
        std::memcpy(&v, out.data() + 4 * i, 4);
        EXPECT_EQ(v, expected[i]) << i;
    }
}

TEST(Convert, TheGainMovesInAStraightLineFrameByFrame) {
    // A muted endpoint: the gain falls from 1 to 0 across the period; both
    // samples of a frame share their gain.
    const std::size_t frames = 8;
    // step = -1/8. Frame f plays at 1 - f/8, so the last frame is at 0.125, and 0 would be reached
    // only at the frame after the period.
    const float step = (0.0f - 1.0f) / static_cast<float>(frames);
    std::vector<float> ones(2 * frames, 1.0f);
    const auto out = run(ones, SampleFormat::float32, 1.0f, step);
    for (std::size_t k = 0; k < 2 * frames; ++k) {
        float v;
        std::memcpy(&v, out.data() + 4 * k, 4);
        EXPECT_EQ(v, 1.0f + static_cast<float>(k / 2) * step) << k;
    }
}

TEST(Convert, SilenceAt16BitsIsTriangularDitherOfOneStep) {
    // 4096 stereo frames, which is 8192 samples. That is enough for the rounded dither's share of
    // each value to settle.
    std::vector<float> silence(2 * 4096, 0.0f);
    const auto out = run(silence, SampleFormat::int16);
    int counts[3] = {0, 0, 0};
    long sum = 0;
    for (std::size_t k = 0; k < silence.size(); ++k) {
        std::int16_t v;
        std::memcpy(&v, out.data() + 2 * k, 2);
        ASSERT_GE(v, -1);
        ASSERT_LE(v, 1);
        // v lies in -1..1 (checked above), so v + 1 is a valid index into the three counters.
        ++counts[v + 1];
        sum += v;
    }
    // Triangular between -1 and +1 step, rounded: about 1/8, 3/4, 1/8.
    EXPECT_NEAR(counts[0] / 8192.0, 0.125, 0.02);
    EXPECT_NEAR(counts[1] / 8192.0, 0.75, 0.03);
    EXPECT_NEAR(counts[2] / 8192.0, 0.125, 0.02);
    // The sum stays near zero: the dither adds no steady offset.
    EXPECT_LT(std::abs(sum), 200);
}

// 64 frames of int16 stereo take 4 bytes each. Converting them in one call, or in two calls of 32
// frames sharing one Dither, must give the same bytes and the same final states.
TEST(Convert, DitherStatesCarryAcrossPeriodsAndSidesAreIndependent) {
    std::vector<float> x(2 * 64);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = 0.3f * std::sin(0.1f * static_cast<float>(k));
    Dither whole;
    std::vector<std::byte> all(4 * 64);
    convert(x, 1.0f, 0.0f, SampleFormat::int16, whole, all);

    Dither pieces;
    std::vector<std::byte> first(4 * 32);
    std::vector<std::byte> second(4 * 32);
    convert(std::span(x).first(64), 1.0f, 0.0f, SampleFormat::int16, pieces, first);
    convert(std::span(x).subspan(64), 1.0f, 0.0f, SampleFormat::int16, pieces, second);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, all);
    EXPECT_EQ(pieces.left, whole.left);
    EXPECT_EQ(pieces.right, whole.right);

    // Another right state changes only the right samples.
    Dither other;
    // Only the right state differs from a fresh Dither. The left halves of the frames (bytes 0-1)
    // must match, and at least one right half (bytes 2-3) must not.
    other.right = 12345;
    std::vector<std::byte> changed(4 * 64);
    convert(x, 1.0f, 0.0f, SampleFormat::int16, other, changed);
    bool right_differs = false;
    for (std::size_t frame = 0; frame < 64; ++frame) {
        EXPECT_EQ(std::memcmp(changed.data() + 4 * frame, all.data() + 4 * frame, 2), 0);
        right_differs |= std::memcmp(changed.data() + 4 * frame + 2, all.data() + 4 * frame + 2, 2) != 0;
    }
    EXPECT_TRUE(right_differs);
}

TEST(Convert, FullScaleAt16BitsStaysInRange) {
    const auto out = run({1.0f, -1.0f, 1.0f, -1.0f}, SampleFormat::int16);
    for (std::size_t k = 0; k < 4; ++k) {
        std::int16_t v;
        std::memcpy(&v, out.data() + 2 * k, 2);
        // Full scale plus dither must not wrap round to the other sign: each sample stays within
        // one step of the int16 limits.
        EXPECT_GE(std::abs(static_cast<int>(v)), 32766) << k;
    }
}

TEST(Convert, FormatsInTheirOrderWithSizesAndNames) {
    // Bytes per stereo frame, in the same order as all_formats. The enum value of each entry is
    // also its index.
    const std::size_t sizes[] = {8, 8, 8, 6, 4};
    const char* names[] = {"32-bit float", "32 bits", "24 bits", "24 bits", "16 bits, dithered"};
    for (std::size_t i = 0; i < all_formats.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(all_formats[i]), i);
        EXPECT_EQ(frame_bytes(all_formats[i]), sizes[i]);
        EXPECT_EQ(format_name(all_formats[i]), names[i]);
    }
}

}  // namespace
}  // namespace corvalune::devices
