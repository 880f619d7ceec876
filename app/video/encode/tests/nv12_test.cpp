/*
 * Tests that nv12::from_rgb turns packed 8-bit RGB into a full-size luma plane and a half-size
 * plane of interleaved U,V pairs, one pair per 2 × 2 block. The tests check three things: exact
 * bytes for a few solid colours, every value of a noise picture within one step of the real-valued
 * BT.709 limited-range formula with row padding left untouched, and on AVX2 processors the same
 * bytes from the default and the forced plain path. The last test switches cpu::force_plain on and
 * off, and resets it afterwards so later tests run the default path.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "app/video/encode/nv12.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/random.hpp"

using namespace corvalune::video;

namespace {

// One pixel's luma and the U and V of its block, kept as ints so that expected values compare as
// numbers.
struct Yuv {
    int y, u, v;
};

// One 2 × 2 block of a single colour.
Yuv solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    // Four identical RGB triples, row after row, make the 2 × 2 picture; 12 bytes is exactly 2 · 2
    // · 3.
    const std::array<std::uint8_t, 12> rgb = {r, g, b, r, g, b, r, g, b, r, g, b};
    std::array<std::uint8_t, 4> y{};
    std::array<std::uint8_t, 2> uv{};
    // Both strides are 2: a luma row is two pixels wide, and a chroma row holds the block's single
    // U,V pair.
    nv12::from_rgb(rgb, 2, 2, {y.data(), 2, uv.data(), 2});
    // A solid block must give four equal lumas, or y[0] would not stand for the whole block.
    for (const std::uint8_t v : y) EXPECT_EQ(v, y[0]);
    // The pair is stored U first, then V, as the noise test below also checks.
    return {y[0], uv[0], uv[1]};
}

}  // namespace

TEST(Nv12, PrimaryColoursInLimitedRange) {
    struct Case {
        std::uint8_t r, g, b;
        Yuv want;
    };
    // Worked example for red: luma 16 + 219 · 0.2126 = 62.6, so 63; U is 128 + 224 · (0 − 54.2) /
    // 1.8556 / 255 = 102.3, so 102; V is 128 + 224 · (255 − 54.2) / 1.5748 / 255 = 240.
    const Case cases[] = {
        {255, 255, 255, {235, 128, 128}}, {0, 0, 0, {16, 128, 128}},     {255, 0, 0, {63, 102, 240}},
        {0, 255, 0, {173, 42, 26}},       {0, 0, 255, {32, 240, 118}},
    };
    for (const Case& c : cases) {
        const Yuv got = solid(c.r, c.g, c.b);
        EXPECT_EQ(got.y, c.want.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(got.u, c.want.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_EQ(got.v, c.want.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

TEST(Nv12, FollowsTheBt709FormulaWithinOneStepAndKeepsStrides) {
    // A picture of noise, written into planes wider than the picture: every
    // value within one step of the real-valued formula (chroma from the mean
    // of its block), and the padding left alone.
    constexpr std::uint32_t w = 6, h = 4, y_stride = 9, uv_stride = 8;
    corvalune::SplitMix64 random(7);
    std::vector<std::uint8_t> rgb(w * h * 3);
    for (auto& b : rgb) b = static_cast<std::uint8_t>(random.next() & 0xFF);
    // The chroma plane has h / 2 rows. The 0xAA fill marks bytes the converter must not touch.
    std::vector<std::uint8_t> y(y_stride * h, 0xAA), uv(uv_stride * h / 2, 0xAA);
    nv12::from_rgb(rgb, w, h, {y.data(), y_stride, uv.data(), uv_stride});

    // Channel c is 0 for red, 1 for green and 2 for blue, in packed row-major order.
    const auto pixel = [&](std::uint32_t px, std::uint32_t py, int c) { return double(rgb[(py * w + px) * 3 + c]); };
    for (std::uint32_t py = 0; py < h; ++py) {
        for (std::uint32_t px = 0; px < w; ++px) {
            // BT.709 luma weights, mapped onto the 219 steps from 16 to 235.
            const double want = 16.0 + 219.0 * (0.2126 * pixel(px, py, 0) + 0.7152 * pixel(px, py, 1) +
                                                0.0722 * pixel(px, py, 2)) / 255.0;
            EXPECT_NEAR(y[py * y_stride + px], want, 1.0) << px << "," << py;
        }
        // Columns w through y_stride − 1 are padding and must still hold the fill.
        for (std::uint32_t px = w; px < y_stride; ++px) EXPECT_EQ(y[py * y_stride + px], 0xAA);
    }
    for (std::uint32_t by = 0; by < h / 2; ++by) {
        for (std::uint32_t bx = 0; bx < w / 2; ++bx) {
            double m[3] = {};
            for (int c = 0; c < 3; ++c)
                m[c] = (pixel(2 * bx, 2 * by, c) + pixel(2 * bx + 1, 2 * by, c) + pixel(2 * bx, 2 * by + 1, c) +
                        pixel(2 * bx + 1, 2 * by + 1, c)) / 4.0;
            const double luma = 0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2];
            // The divisors 1.8556 and 1.5748 are 2 · (1 − 0.0722) and 2 · (1 − 0.2126). They bring
            // B − Y and R − Y to ±0.5, which then spans the 224 chroma steps around 128.
            const double u = 128.0 + 224.0 * (m[2] - luma) / 1.8556 / 255.0;
            const double v = 128.0 + 224.0 * (m[0] - luma) / 1.5748 / 255.0;
            EXPECT_NEAR(uv[by * uv_stride + 2 * bx], u, 1.0) << bx << "," << by;
            EXPECT_NEAR(uv[by * uv_stride + 2 * bx + 1], v, 1.0) << bx << "," << by;
        }
        // A chroma row's data ends at byte w, because w / 2 pairs take w bytes.
        for (std::uint32_t px = w; px < uv_stride; ++px) EXPECT_EQ(uv[by * uv_stride + px], 0xAA);
    }
}

TEST(Nv12, VectorAndPlainPathsGiveTheSameBytes) {
    if (!corvalune::cpu::has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    corvalune::SplitMix64 random(11);
    // Widths around the vector loop's 16-pixel steps and its stopping point;
    // buffers exactly the picture's size, so a read past it shows under the
    // address sanitizer.
    for (const std::uint32_t w : {2u, 16u, 18u, 20u, 32u, 34u, 36u, 50u, 1920u}) {
        // Heights stay even so every row pair forms chroma blocks.
        const std::uint32_t h = w == 1920 ? 4 : 6;
        std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
        for (auto& b : rgb) b = static_cast<std::uint8_t>(random.next() & 0xFF);
        // Extremes too: the sums' signs and the range ends.
        for (std::size_t i = 0; i < rgb.size() / 3; i += 5) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = i % 2 ? 255 : 0;
        std::vector<std::uint8_t> y[2], uv[2];
        for (int plain = 0; plain < 2; ++plain) {
            // Index 0 is converted on the default path and index 1 on the forced plain path.
            corvalune::cpu::force_plain(plain == 1);
            // Strides equal w: a chroma row of w / 2 pairs takes exactly w bytes, and the chroma
            // plane has h / 2 rows.
            y[plain].assign(std::size_t{w} * h, 0);
            uv[plain].assign(std::size_t{w} * h / 2, 0);
            nv12::from_rgb(rgb, w, h, {y[plain].data(), w, uv[plain].data(), w});
        }
        // Put back the default path so later tests do not run forced plain.
        corvalune::cpu::force_plain(false);
        EXPECT_EQ(y[0], y[1]) << "width " << w;
        EXPECT_EQ(uv[0], uv[1]) << "width " << w;
    }
}
