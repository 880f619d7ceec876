// Video text: face choice, measuring, fitting and drawing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/video/tests/frames.hpp"
#include "app/video/text.hpp"
#include "app/video/utf8.hpp"

using namespace corvalune::video;

namespace {

// Armenian: in DejaVu Sans, not in Manrope.
const std::string kArmenian = "\xD4\xB1";  // U+0531
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(VideoText, FacesFallBackForMissingCharactersOnly) {
    const Fonts with(std::filesystem::path{kFallbackFont});
    const Fonts without(std::nullopt);
    ASSERT_TRUE(with.has_fallback()) << "the fallback face " << kFallbackFont << " is missing";
    EXPECT_FALSE(without.has_fallback());
    for (const std::uint8_t weight : {Fonts::kRegular, Fonts::kBold}) {
        EXPECT_EQ(with.face(weight, U'A').face, weight);
        EXPECT_NE(with.face(weight, U'A').glyph, 0u);
        EXPECT_EQ(with.face(weight, U'\u0531').face, weight + 2);
        EXPECT_NE(with.face(weight, U'\u0531').glyph, 0u);
        // Without the fallback: the missing-glyph shape of the weight's own face.
        EXPECT_EQ(without.face(weight, U'\u0531').face, weight);
        EXPECT_EQ(without.face(weight, U'\u0531').glyph, 0u);
        // White space stays with the weight's face even without a glyph.
        EXPECT_EQ(with.face(weight, U'\u2028').face, weight);
    }
    EXPECT_FALSE(Fonts(std::filesystem::path("/nonexistent/font.ttf")).has_fallback());
}

TEST(VideoText, AdvancesAreWholePixelsThatScaleWithTheSize) {
    const Fonts fonts(std::nullopt);
    const auto small = fonts.advances("Ab c", Fonts::kBold, 20);
    const auto large = fonts.advances("Ab c", Fonts::kBold, 2000);
    ASSERT_EQ(small.size(), 4u);
    EXPECT_EQ(small[0].first, U'A');
    EXPECT_EQ(small[2].first, U' ');
    for (std::size_t i = 0; i < small.size(); ++i) {
        EXPECT_EQ(small[i].second, std::round(small[i].second));
        EXPECT_NEAR(small[i].second, large[i].second / 100.0, 0.5);
        EXPECT_GT(small[i].second, 0.0f);
    }
    EXPECT_EQ(fonts.width("", Fonts::kRegular, 50), 0.0);
    // Bold is wider than regular.
    EXPECT_GT(fonts.width("Corvalune", Fonts::kBold, 50), fonts.width("Corvalune", Fonts::kRegular, 50));
}

TEST(VideoText, FittingStepsDownThenCutsWithAnEllipsis) {
    const Fonts fonts(std::nullopt);
    const std::string title = "The Well-Tempered Clavier, Book One";
    // Fits at once: the largest size, even when smaller ones are allowed.
    Fonts::Fitted f = fonts.fit(title, Fonts::kBold, 84, 56, 5000);
    EXPECT_EQ(f.text, title);
    EXPECT_EQ(f.size, 84);
    // A width that fits exactly at 70: 84, 82, ..., 70 are tried.
    f = fonts.fit(title, Fonts::kBold, 84, 56, fonts.width(title, Fonts::kBold, 70));
    EXPECT_EQ(f.text, title);
    EXPECT_EQ(f.size, 70);
    // An empty text fits at the largest size.
    f = fonts.fit("", Fonts::kBold, 84, 56, 10);
    EXPECT_EQ(f.text, "");
    EXPECT_EQ(f.size, 84);
    // Too wide even at the smallest size: the longest start that fits with
    // the ellipsis, trailing white space dropped before it.
    const double width = fonts.width("The Well-Tempered ", Fonts::kBold, 56) + fonts.width(kEllipsis, Fonts::kBold, 56);
    f = fonts.fit(title, Fonts::kBold, 84, 56, width);
    EXPECT_EQ(f.size, 56);
    EXPECT_EQ(f.text, "The Well-Tempered" + kEllipsis);
    EXPECT_LE(fonts.width(f.text, Fonts::kBold, 56), width);
    // Not even one character and the ellipsis: the ellipsis alone.
    f = fonts.fit(title, Fonts::kBold, 84, 56, 3);
    EXPECT_EQ(f.text, kEllipsis);
    EXPECT_EQ(f.size, 56);
    // Characters are cut whole, never inside their UTF-8 bytes.
    f = fonts.fit("\xC3\xA9t\xC3\xA9 \xC3\xA0 la plage", Fonts::kRegular, 40, 40,
                  fonts.width("\xC3\xA9t\xC3\xA9" + kEllipsis, Fonts::kRegular, 40));
    EXPECT_EQ(f.text, "\xC3\xA9t\xC3\xA9" + kEllipsis);
}

Picture drawn(Fonts& fonts, const std::string& text, std::uint8_t weight, double size, double x, bool centred) {
    Picture p(480, 80, Colour{15, 17, 21});
    fonts.draw(p.pixels, p.width, text, weight, size, x, 56, centred, Colour{233, 235, 240});
    return p;
}

TEST(VideoText, DrawsLikeTheReference) {
    Fonts fonts;
    test::expect_like_reference(drawn(fonts, "Nocturne " + kArmenian + " \xC2\xB7 Op. 9", Fonts::kBold, 44, 12, false),
                                "text-bold");
    test::expect_like_reference(drawn(fonts, "Made with Ostrevik + Corvalune", Fonts::kRegular, 32, 240, true),
                                "text-regular-centred");
}

TEST(VideoText, DrawingStaysOnTheCanvasAndBlankTextsDrawNothing) {
    Fonts fonts(std::nullopt);
    const Picture blank(480, 80, Colour{15, 17, 21});
    EXPECT_EQ(drawn(fonts, "", Fonts::kBold, 44, 12, false).pixels, blank.pixels);
    EXPECT_EQ(drawn(fonts, "   \t ", Fonts::kBold, 44, 12, false).pixels, blank.pixels);
    // Half off every edge: clipped pixel by pixel.
    for (const double x : {-200.0, 400.0}) {
        const Picture p = drawn(fonts, "Clipped", Fonts::kBold, 300, x, false);
        EXPECT_NE(p.pixels, blank.pixels);
    }
    // Centred text has its ink around the centre.
    const Picture p = drawn(fonts, "Centre", Fonts::kBold, 40, 240, true);
    int first = p.width;
    int last = -1;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            if (p.at(x, y) != Colour{15, 17, 21}) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    EXPECT_NEAR((first + last) / 2.0, 240.0, 4.0);
}

}  // namespace
