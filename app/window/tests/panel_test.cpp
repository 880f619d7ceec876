// The main panel's layout and texts as plain functions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

#include "app/window/gui.hpp"
#include "app/window/links.hpp"
#include "app/window/panel.hpp"

using namespace corvalune;
using namespace corvalune::live;

// meter_bar turns a linear level into decibels over a 60 dB range, with fraction = (dB + 60) / 60
// clamped to 0..1. For example, 0.8 is about -1.94 dB, giving 58.06 / 60 = 0.9677. The fill
// switches from the level colour to the status colour above -1.5 dBFS, which is why 0.85 (about
// -1.41 dB) turns.
TEST(PanelMeter, FractionAndColourOverSixtyDecibels) {
    struct Case {
        float level;
        float fraction;
        std::uint32_t fill;
    };
    const Case cases[] = {
        {0.0f, 0.0f, gui::colour::level},         // silence: an empty bar
        {-1.0f, 0.0f, gui::colour::level},        // below the floor
        {NAN, 0.0f, gui::colour::level},          // not a number counts as silence
        {0.001f, 0.0f, gui::colour::level},       // -60 dB: the bottom of the range
        {0.0316228f, 0.5f, gui::colour::level},   // -30 dB is half
        {0.8f, 0.96768f, gui::colour::level},     // about -1.9 dBFS, still green
        {0.85f, 0.97647f, gui::colour::status},   // about -1.41 dBFS, above -1.5
        {1.0f, 1.0f, gui::colour::status},        // 0 dBFS fills the bar
        {4.0f, 1.0f, gui::colour::status},        // over full scale stays full
    };
    for (const Case& c : cases) {
        const MeterBar bar = meter_bar(c.level);
        // The fraction comes from a logarithm, so it is compared within 1e-4 and not exactly.
        EXPECT_NEAR(bar.fraction, c.fraction, 1e-4f) << c.level;
        EXPECT_EQ(bar.fill, c.fill) << c.level;
    }
}

// volume_text rounds to whole decibels with ties going to the even value: 2.5 gives +2, 3.5 gives
// +4 and -2.5 gives -2. A sign is always shown, and -0.0 and -0.4 both read +0.
TEST(PanelVolume, WholeDecibelsWithASignHalvesToEven) {
    const std::pair<float, const char*> cases[] = {
        {0.0f, "+0 dB"},   {-0.0f, "+0 dB"},  {-0.4f, "+0 dB"}, {-6.0f, "-6 dB"},  {2.4f, "+2 dB"},
        {2.5f, "+2 dB"},   {3.5f, "+4 dB"},   {-2.5f, "-2 dB"}, {14.0f, "+14 dB"}, {-36.0f, "-36 dB"},
    };
    for (const auto& [db, text] : cases) EXPECT_EQ(volume_text(db), text) << db;
}

// With all 16 levels at zero there is no line. Otherwise each channel with a nonzero level is
// listed, numbered from 1, with a sign and one decimal.
TEST(PanelBandLevel, ListsTheChannelsWhoseLevelIsSet) {
    std::array<float, 16> levels{};
    EXPECT_FALSE(band_level_line(levels));
    levels[0] = -6.0f;
    levels[2] = 1.5f;
    EXPECT_EQ(band_level_line(levels), "Band level from Ostrevik: channel 1 -6.0 dB, channel 3 +1.5 dB");
    levels = {};
    // -0.04 is not zero, so channel 16 is listed even though it prints as -0.0.
    levels[15] = -0.04f;
    EXPECT_EQ(band_level_line(levels), "Band level from Ostrevik: channel 16 -0.0 dB");
}

// footer measures each piece with the given callback and places the pieces left to right from
// start, so that the last one ends at the right limit.
TEST(PanelFooter, PiecesEndAtTheRightLimit) {
    // A fake measure: 6 points a byte.
    const Footer f = footer(1594.0f, [](std::string_view text) { return 6.0f * static_cast<float>(text.size()); });
    // Three linked texts are separated by two unlinked separators.
    ASSERT_EQ(f.pieces.size(), 5u);
    EXPECT_EQ(f.pieces[0].text, "Free at kelm-music-labs.example");
    EXPECT_EQ(f.pieces[0].link, links::kMaker);
    EXPECT_EQ(f.pieces[1].text, " \u00B7 ");
    EXPECT_TRUE(f.pieces[1].link.empty());
    EXPECT_EQ(f.pieces[2].text, "Full version available");
    EXPECT_EQ(f.pieces[2].link, links::kFullProduct);
    EXPECT_EQ(f.pieces[3].text, " - ");
    EXPECT_TRUE(f.pieces[3].link.empty());
    EXPECT_EQ(f.pieces[4].text, "Create songs online at tunecraft.example");
    EXPECT_EQ(f.pieces[4].link, links::kSongService);

    // Each piece must start where the previous one ended, with no gap or overlap, and start must
    // equal the limit minus the summed widths.
    float total = 0.0f;
    float x = f.start;
    for (const FooterPiece& p : f.pieces) {
        EXPECT_EQ(p.width, 6.0f * static_cast<float>(p.text.size()));
        EXPECT_EQ(p.x, x);
        x += p.width;
        total += p.width;
    }
    EXPECT_EQ(x, 1594.0f);
    EXPECT_EQ(f.start, 1594.0f - total);
}

// With no band line, the status text stops 16 short of the limit: 1000 gives 984. With a band line
// of width 300, the band starts at 1000 - 300 - 20 = 680, and the status text ends 12 before that,
// at 668.
TEST(PanelStatusRow, BandLineAndStatusClipBeforeTheFooter) {
    const StatusRow without = status_row(1000.0f, std::nullopt);
    EXPECT_FALSE(without.band);
    EXPECT_EQ(without.status_right, 984.0f);

    const StatusRow with = status_row(1000.0f, 300.0f);
    ASSERT_TRUE(with.band);
    EXPECT_EQ((*with.band)[0], 680.0f);  // ends 20 before the footer
    EXPECT_EQ((*with.band)[1], 984.0f);  // clipped 16 before it
    EXPECT_EQ(with.status_right, 668.0f);
}

// links::shown strips the http or https scheme and the closing slash. Inner path parts stay, and a
// bare host is unchanged.
TEST(PanelLinks, ShownWithoutSchemeOrClosingSlash) {
    EXPECT_EQ(links::shown("https://kelm-music-labs.example/"), "kelm-music-labs.example");
    EXPECT_EQ(links::shown("http://a.example/b/"), "a.example/b");
    EXPECT_EQ(links::shown("a.example"), "a.example");
}
