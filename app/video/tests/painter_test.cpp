// The frame painter's prepared layers: keyboard geometry, base layer, title
// and bottom bands, end card; compared with reference pictures where text is
// involved.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/video/decode.hpp"
#include "app/video/draw.hpp"
#include "app/video/tests/frames.hpp"
#include "app/video/tests/pictures.hpp"
#include <unistd.h>

using namespace corvalune;
using namespace corvalune::video;

namespace {

namespace fs = std::filesystem;

// A Look with a title, a second line given as UTF-8 bytes and a made-with line, so bands and cards
// have text in every slot; callers vary only shape and theme.
Look look(bool landscape, ThemeName theme) {
    Look l;
    l.title = "Clair de lune";
    l.second = "Claude Debussy \xC2\xB7 Suite bergamasque";
    l.made_with = "Made with Ostrevik + Corvalune Player";
    l.landscape = landscape;
    l.theme = theme;
    return l;
}

// A failed Painter::make becomes a thrown runtime_error carrying its message, so gtest reports the
// sentence; song defaults to an empty Song.
Painter painter(const Look& l, Song song = {}) {
    Result<Painter> p = Painter::make(std::move(song), l);
    if (!p) throw std::runtime_error(p.error());
    return std::move(*p);
}

// True when every pixel of rows y0 up to, but not including, y1 equals c across the full width; an
// empty range gives true.
bool all_of(const Picture& p, int y0, int y1, Colour c) {
    for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < p.width; ++x) {
            if (p.at(x, y) != c) return false;
        }
    }
    return true;
}

TEST(Painter, KeyboardGeometry) {
    for (const bool landscape : {false, true}) {
        const Painter p = painter(look(landscape, ThemeName::Kelm));
        // ww is one white key's width: the frame width over 52 white keys, e.g. 1080 / 52 ≈ 20.77
        // pixels in the tall shape.
        const double ww = (landscape ? 1920.0 : 1080.0) / 52.0;
        const auto& keys = p.keys();
        EXPECT_DOUBLE_EQ(keys[21].x, 0.0);
        EXPECT_DOUBLE_EQ(keys[21].width, ww);
        EXPECT_DOUBLE_EQ(keys[23].x, ww);   // B0, the second white key
        // A black key is 0.64 of a white key wide and centred on the line between two white keys,
        // so its left edge lies 0.32 white widths before that line.
        EXPECT_DOUBLE_EQ(keys[22].x, ww - 0.32 * ww);  // A#0 over the line between them
        EXPECT_DOUBLE_EQ(keys[22].width, 0.64 * ww);
        EXPECT_DOUBLE_EQ(keys[108].x, 51 * ww);  // C8, the last white key
        // The last white key ends exactly at the frame width, so the 52 keys fill it with no gap.
        EXPECT_DOUBLE_EQ(keys[108].x + keys[108].width, landscape ? 1920.0 : 1080.0);
        // Notes outside 21..108 are off the keyboard and keep a zero position and width.
        for (const int k : {0, 20, 109, 127}) {
            EXPECT_EQ(keys[k].x, 0.0) << k;
            EXPECT_EQ(keys[k].width, 0.0) << k;
        }
        // The two shapes have different speeds: 275 in the wide shape, 1200 / 2.6 ≈ 461.5 in the
        // tall one.
        EXPECT_DOUBLE_EQ(p.speed(), landscape ? 275.0 : 1200.0 / 2.6);
    }
}

TEST(Painter, OctaveGuidesOnThePlainBaseLayer) {
    const Painter p = painter(look(false, ThemeName::Warm));
    const Theme& t = theme_of(ThemeName::Warm);
    const Picture& base = p.base();
    // c steps through each C from 24 to 108; each guide is two pixels wide, at x - 1 and x, where
    // x is the key's left edge rounded.
    for (int c = 24; c <= 108; c += 12) {
        const int x = nearest(p.keys()[c].x);
        for (const int y : {300, 900, 1500}) {
            EXPECT_EQ(base.at(x - 1, y), t.octave) << c;
            EXPECT_EQ(base.at(x, y), t.octave) << c;
        }
        EXPECT_EQ(base.at(x + 1, 900), t.background) << c;
        EXPECT_EQ(base.at(x - 2, 900), t.background) << c;
        // Row 299 is background and row 1501 is too, while 300 and 1500 are guide, so the lines
        // run from row 300 to row 1500.
        EXPECT_EQ(base.at(x, 299), t.background) << c;
        EXPECT_EQ(base.at(x, 1501), t.background) << c;
    }
    EXPECT_EQ(base.at(0, 900), t.background);  // the lowest key has no line
}

TEST(Painter, BackdropFillsTheRowsBetweenTitleAndKeyboard) {
    // Naming the folder after the process id keeps test runs in parallel from sharing the file.
    const fs::path dir = fs::temp_directory_path() / ("corvalune-painter-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::uint8_t> rgb;
    // 40 x 30 pixels of one colour, so however the picture is scaled or cropped it gives exactly
    // that colour.
    for (int i = 0; i < 40 * 30; ++i) rgb.insert(rgb.end(), {200, 60, 90});
    test::write_file(dir / "solid.png", test::png(40, 30, rgb, false));
    for (const bool landscape : {false, true}) {
        Look l = look(landscape, ThemeName::Kelm);
        l.picture = dir / "solid.png";
        l.tag = false;
        const Painter p = painter(l);
        const ShapeLayout& s = p.layout();
        const Theme& t = p.theme();
        // Every pixel between the title band and the keyboard is the picture's colour, so the
        // octave guides are not drawn over a picture.
        EXPECT_TRUE(all_of(p.base(), s.title_band, s.keyboard_top, Colour{200, 60, 90}));  // no guide lines
        EXPECT_TRUE(all_of(p.base(), 0, s.title_band, t.background));
        EXPECT_TRUE(all_of(p.base(), s.keyboard_top, s.height, t.background));
        // Without the tag the bottom band is plain background, also over a picture.
        EXPECT_EQ(p.bottom_band().height, s.height - s.bottom_top);
        EXPECT_TRUE(all_of(p.bottom_band(), 0, p.bottom_band().height, t.background));
    }
    Look missing = look(false, ThemeName::Kelm);
    missing.picture = dir / "gone.jpg";
    // A picture that does not exist makes make fail with a sentence naming the file's name only,
    // not its folder.
    const Result<Painter> p = Painter::make({}, missing);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), "The background picture gone.jpg isn't there any more.");
    fs::remove_all(dir);
}

TEST(Painter, AnEmptySecondLineDrawsNothing) {
    Look with = look(false, ThemeName::Light);
    Look without = with;
    without.second.clear();
    const Painter a = painter(with);
    const Painter b = painter(without);
    const ShapeLayout& s = a.layout();
    const Colour bg = a.theme().background;
    // The title rows are the same; the second line's rows are plain without it.
    EXPECT_FALSE(all_of(a.title_band(), s.second_baseline - 20, s.second_baseline, bg));
    // Without it, every row from 30 below the title's baseline to the end of the band is
    // background.
    EXPECT_TRUE(all_of(b.title_band(), s.title_baseline + 30, s.title_band, bg));
    // Rows above title_baseline + 20 are compared byte for byte, three bytes a pixel, so dropping
    // the second line must not move or change the title.
    for (int y = 0; y < s.title_baseline + 20; ++y) {
        ASSERT_TRUE(std::equal(a.title_band().row(y), a.title_band().row(y) + s.width * 3, b.title_band().row(y))) << y;
    }
}

// Decodes the embedded PNG icon and returns its middle pixel, which must be fully opaque so that
// it equals the card's pixel without any blending.
Colour icon_centre(Embedded which) {
    decode::Rgba rgba;
    EXPECT_EQ(decode::pixels(embedded(which), decode::Format::png, 0, 0, rgba), decode::Fault::none);
    // The middle pixel's RGBA offset: (height / 2 rows of width pixels, plus width / 2) times 4
    // bytes.
    const std::size_t i = (static_cast<std::size_t>(rgba.height / 2) * rgba.width + rgba.width / 2) * 4;
    EXPECT_EQ(rgba.pixels[i + 3], 255);
    return {rgba.pixels[i], rgba.pixels[i + 1], rgba.pixels[i + 2]};
}

TEST(Painter, EndCardIconsAreCentredOneOrTwo) {
    for (const bool landscape : {false, true}) {
        const ShapeLayout& s = landscape ? kWide : kTall;
        const int size = s.icon_size;
        const Embedded ostrevik = landscape ? Embedded::icon_ostrevik_130 : Embedded::icon_ostrevik_150;
        const Embedded corvalune = landscape ? Embedded::icon_corvalune_130 : Embedded::icon_corvalune_150;
        const int y = s.icon_top + size / 2;

        Look both = look(landscape, ThemeName::Kelm);
        const Painter two = painter(both);
        // Two icons with a 36-pixel gap are centred as one group: the first icon's left edge is
        // (width - (2 * size + 36)) / 2, rounded.
        const int first = nearest((s.width - (2 * size + 36)) / 2.0);
        EXPECT_EQ(two.card().at(first + size / 2, y), icon_centre(ostrevik));
        EXPECT_EQ(two.card().at(first + size + 36 + size / 2, y), icon_centre(corvalune));

        Look alone = both;
        // A made-with line naming only Corvalune leaves one icon, centred on its own; the check at
        // the first icon's place shows the other icon is gone.
        alone.made_with = "Made with Corvalune";
        const Painter one = painter(alone);
        const int left = nearest((s.width - size) / 2.0);
        EXPECT_EQ(one.card().at(left + size / 2, y), icon_centre(corvalune));
        EXPECT_NE(one.card().at(first + size / 2, y), icon_centre(ostrevik));
    }
}

TEST(Painter, EndCardsLikeTheReference) {
    // Cards are reduced with test::quarter before being compared with the stored reference
    // pictures.
    test::expect_like_reference(test::quarter(painter(look(false, ThemeName::Kelm)).card()), "card-tall-kelm");
    Look own = look(true, ThemeName::Light);
    own.made_with = "Recorded at home with Corvalune";  // shown whole as the product line
    test::expect_like_reference(test::quarter(painter(own).card()), "card-wide-light");
}

TEST(Painter, BandsLikeTheReference) {
    Look wide = look(true, ThemeName::Warm);
    // The title is too long for the wide band, so the reference shows how it is cut short.
    wide.title = "A title much too long to fit on one line of the wide video, so it ends in an ellipsis somewhere after the middle of it";
    const Painter p = painter(wide);
    test::expect_like_reference(test::quarter(p.title_band()), "title-wide-warm");
    test::expect_like_reference(test::quarter(p.bottom_band()), "bottom-wide-warm");
    const Painter q = painter(look(false, ThemeName::Light));
    test::expect_like_reference(test::quarter(q.title_band()), "title-tall-light");
    test::expect_like_reference(test::quarter(q.bottom_band()), "bottom-tall-light");
}

}  // namespace
