// The vivid colour of a picture, on generated pictures with known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "app/video/palette.hpp"

using namespace corvalune::video;

namespace {

constexpr Colour kFallback{0x89, 0x92, 0x99};
constexpr Colour kGrey{128, 128, 128};

struct Lab {
    double l, a, b;
    double chroma() const { return std::hypot(a, b); }
    double hue() const {
        const double h = std::atan2(b, a) * 180.0 / std::numbers::pi;
        return h < 0.0 ? h + 360.0 : h;
    }
};

// CIELAB of an sRGB colour, written out plainly.
Lab lab_of(Colour c) {
    auto linear = [](int v) {
        const double x = v / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    const double r = linear(c.r), g = linear(c.g), b = linear(c.b);
    const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.072175 * b;
    const double z = (0.0193339 * r + 0.119192 * g + 0.9503041 * b) / 1.08883;
    auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
    return {116.0 * f(y) - 16.0, 500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z))};
}

double hue_gap(double p, double q) {
    const double d = std::fabs(p - q);
    return std::min(d, 360.0 - d);
}

// n pixels: the given colours in the given counts, then the rest grey.
std::vector<std::uint8_t> picture(std::size_t n, std::initializer_list<std::pair<Colour, std::size_t>> parts) {
    std::vector<std::uint8_t> px;
    for (const auto& [c, count] : parts) {
        for (std::size_t i = 0; i < count; ++i) px.insert(px.end(), {c.r, c.g, c.b});
    }
    while (px.size() < n * 3) px.insert(px.end(), {kGrey.r, kGrey.g, kGrey.b});
    return px;
}

TEST(PaletteRgb, RefusesColoursOutsideSrgb) {
    EXPECT_FALSE(palette::rgb(60.0, 100.0, 0.0).has_value());
    EXPECT_EQ(palette::rgb(60.0, 0.0, 0.0), (Colour{0x91, 0x91, 0x91}));
    EXPECT_EQ(palette::rgb(100.0, 0.0, 0.0), (Colour{255, 255, 255}));
    EXPECT_EQ(palette::rgb(0.0, 0.0, 0.0), (Colour{0, 0, 0}));
    const Lab red = lab_of({255, 0, 0});
    EXPECT_EQ(palette::rgb(red.l, red.a, red.b), (Colour{255, 0, 0}));
}

TEST(PaletteVivid, PicturesWithoutAColourfulPartGiveTheFallback) {
    EXPECT_EQ(palette::vivid({}), kFallback);
    EXPECT_EQ(palette::vivid(std::vector<std::uint8_t>{1, 2}), kFallback);  // no whole pixel
    EXPECT_EQ(palette::vivid(picture(1000, {})), kFallback);
    // Tinted greys, all under 10 of chroma.
    EXPECT_EQ(palette::vivid(picture(1000, {{{140, 128, 126}, 500}, {{120, 124, 130}, 500}})), kFallback);
    // A colourful area under 2 % of the picture, even of two far-apart hues.
    EXPECT_EQ(palette::vivid(picture(1000, {{{230, 20, 20}, 15}, {{20, 40, 230}, 15}})), kFallback);
}

TEST(PaletteVivid, OneSaturatedColourKeepsItsHueWithinLightness45To65) {
    const Colour colours[] = {{255, 0, 0}, {0, 0, 255}, {20, 120, 40}, {255, 150, 20}, {90, 0, 20}, {255, 200, 230}};
    for (const Colour c : colours) {
        SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
        const Colour v = palette::vivid(picture(500, {{c, 500}}));
        const Lab in = lab_of(c);
        const Lab out = lab_of(v);
        EXPECT_GE(out.l, 45.0 - 0.5);
        EXPECT_LE(out.l, 65.0 + 0.5);
        EXPECT_LT(hue_gap(in.hue(), out.hue()), 3.0);
        // Chroma of at least 60 where sRGB holds it: either it got there, or
        // the colour sits on the edge of sRGB (a channel at 0 or 255).
        const bool edge = v.r == 0 || v.g == 0 || v.b == 0 || v.r == 255 || v.g == 255 || v.b == 255;
        EXPECT_TRUE(out.chroma() >= std::min(in.chroma(), 60.0) - 1.0 || edge) << out.chroma();
    }
    // Pure red is its own answer.
    EXPECT_EQ(palette::vivid(picture(10, {{{255, 0, 0}, 10}})), (Colour{255, 0, 0}));
}

TEST(PaletteVivid, NeighbouringHuesShareTheirWeight) {
    // Two blues 10 degrees apart, 1.5 % each: together above 2 %.
    const Colour blue1{40, 70, 220};
    const Colour blue2{110, 50, 220};
    ASSERT_LT(hue_gap(lab_of(blue1).hue(), lab_of(blue2).hue()), 15.0);
    ASSERT_GT(hue_gap(lab_of(blue1).hue(), lab_of(blue2).hue()), 5.0);
    const Colour v = palette::vivid(picture(1000, {{blue1, 15}, {blue2, 15}}));
    EXPECT_NE(v, kFallback);
    EXPECT_LT(hue_gap(lab_of(v).hue(), lab_of(blue1).hue()), 15.0);
    // A lone red of the same share beside them is not chosen.
    const Colour w = palette::vivid(picture(1000, {{{230, 20, 20}, 15}, {blue1, 15}, {blue2, 15}}));
    EXPECT_LT(hue_gap(lab_of(w).hue(), lab_of(blue1).hue()), 15.0);
}

TEST(PaletteVivid, LargePicturesAreSampledEveryKthPixel) {
    // 400,000 pixels: every third pixel is sampled, and those are all grey,
    // although two thirds of the picture are red.
    std::vector<std::uint8_t> px;
    for (std::size_t p = 0; p < 400000; ++p) {
        const Colour c = p % 3 == 0 ? kGrey : Colour{230, 20, 20};
        px.insert(px.end(), {c.r, c.g, c.b});
    }
    EXPECT_EQ(palette::vivid(px), kFallback);
    // The same red on every pixel is found.
    std::vector<std::uint8_t> red(400000 * 3);
    for (std::size_t i = 0; i < red.size(); i += 3) red[i] = 230, red[i + 1] = 20, red[i + 2] = 20;
    EXPECT_NE(palette::vivid(red), kFallback);
}

}  // namespace
