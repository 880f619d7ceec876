// The frame scene: falling notes, lit keys, keyboard, fade, progress bar, and
// whole frames of a short song at chosen times against reference pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/video/draw.hpp"
#include "app/video/tests/frames.hpp"
#include "app/video/tests/pictures.hpp"

using namespace corvalune;
using namespace corvalune::video;

namespace {

namespace fs = std::filesystem;

Note note(double start, double end, int key, int channel = 0, int velocity = 100) {
    return {start, end, static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(channel),
            static_cast<std::uint8_t>(velocity)};
}

Painter painter(Song song, Look look) {
    Result<Painter> p = Painter::make(std::move(song), std::move(look));
    if (!p) throw std::runtime_error(p.error());
    return std::move(*p);
}

Look plain(bool landscape = false) {
    Look l;
    l.title = "Test";
    l.made_with = "Made with Corvalune";
    l.landscape = landscape;
    return l;
}

constexpr Colour kFixed{250, 10, 200};

// The middle column of a key.
int middle(const Painter& p, int key) { return nearest(p.keys()[key].x + p.keys()[key].width / 2.0); }

TEST(Scene, NotesFallFromTheEntryLineOntoTheKeyboard) {
    Song song;
    song.notes = {note(2.0, 2.5, 60)};
    song.length = 3.0;
    Look l = plain();
    l.note = kFixed;
    const Painter p = painter(song, l);
    const ShapeLayout& s = p.layout();
    const Colour bg = p.theme().background;
    const int x = middle(p, 60);
    Picture frame;

    // One second before it sounds: its lower edge is one second of travel
    // above the keyboard, its upper edge half a second above that.
    p.scene(1.0, frame);
    ASSERT_EQ(frame.width, s.width);
    ASSERT_EQ(frame.height, s.height);
    const double speed = p.speed();
    const int lower = nearest(s.keyboard_top - speed);
    const int upper = nearest(s.keyboard_top - 1.5 * speed);
    EXPECT_EQ(frame.at(x, lower), kFixed);
    EXPECT_EQ(frame.at(x, lower + 1), bg);
    EXPECT_EQ(frame.at(x, upper + 1), kFixed);
    EXPECT_EQ(frame.at(x, upper - 1), bg);
    EXPECT_EQ(frame.at(x, s.keyboard_top + 10), p.theme().white);  // not lit yet

    // Starting exactly now: drawn down to the keyboard top (under its four
    // edge rows) and lit.
    p.scene(2.0, frame);
    EXPECT_EQ(frame.at(x, s.keyboard_top - 5), kFixed);
    EXPECT_EQ(frame.at(x, s.keyboard_top + 10), kFixed);
    // Ending exactly now: neither drawn nor lit.
    p.scene(2.5, frame);
    EXPECT_EQ(frame.at(x, s.keyboard_top - 5), bg);
    EXPECT_EQ(frame.at(x, s.keyboard_top + 10), p.theme().white);

    // Starting exactly one fall time ahead: its lower edge on the entry line,
    // hidden under the title band and the fade.
    const Picture& band = p.title_band();
    p.scene(2.0 - s.fall_time, frame);
    for (int y = 0; y < s.title_band; ++y) ASSERT_EQ(frame.at(x, y), band.at(x, y)) << y;
    EXPECT_EQ(frame.at(x, s.title_band), bg);
}

TEST(Scene, ColoursByHandAndVelocityAndTheLaterNoteLightsTheKey) {
    Song song;
    song.hands = true;
    song.notes = {note(0.0, 2.0, 60, 10, 127), note(0.5, 1.5, 60, 11, 127), note(0.0, 2.0, 64, 3, 1),
                  note(0.0, 2.0, 65, 10, 0)};
    song.length = 2.0;
    const Painter p = painter(song, plain());
    const Theme& t = p.theme();
    Picture frame;
    p.scene(1.0, frame);
    const int kt = p.layout().keyboard_top;
    // Two notes sound on key 60: the later one in song order gives the colour.
    EXPECT_EQ(frame.at(middle(p, 60), kt + 10), t.channel11);
    EXPECT_EQ(frame.at(middle(p, 60), kt - 5), t.channel11);
    EXPECT_EQ(frame.at(middle(p, 64), kt + 10), t.other);  // lit unshaded
    // Falling notes are shaded by velocity toward the background.
    auto shade = [&](Colour c, int velocity) {
        const double m = velocity * (1.0 - t.softest) / 127.0 + t.softest;
        auto one = [&](int ch, int b) { return static_cast<std::uint8_t>(nearest((ch - b) * m + b)); };
        return Colour{one(c.r, t.background.r), one(c.g, t.background.g), one(c.b, t.background.b)};
    };
    EXPECT_EQ(frame.at(middle(p, 64), kt - 5), shade(t.other, 1));
    EXPECT_EQ(frame.at(middle(p, 65), kt - 5), shade(t.channel10, 0));

    // Without the hands flag every note takes the other-notes colour; with a
    // fixed colour, soft notes are not shaded and both hands share it.
    song.hands = false;
    const Painter q = painter(song, plain());
    q.scene(1.0, frame);
    EXPECT_EQ(frame.at(middle(q, 60), kt + 10), t.other);
    Look fixed = plain();
    fixed.note = kFixed;
    song.hands = true;
    const Painter r = painter(song, fixed);
    r.scene(1.0, frame);
    for (const int key : {60, 64, 65}) {
        EXPECT_EQ(frame.at(middle(r, key), kt - 5), kFixed) << key;
        EXPECT_EQ(frame.at(middle(r, key), kt + 10), kFixed) << key;
    }
}

TEST(Scene, KeysOffTheKeyboardAreNeverDrawn) {
    Song song;
    song.notes = {note(0.0, 5.0, 20), note(0.0, 5.0, 109), note(0.0, 5.0, 0), note(0.0, 5.0, 127)};
    song.length = 5.0;
    Look l = plain();
    l.note = kFixed;
    const Painter p = painter(song, l);
    Picture frame;
    p.scene(1.0, frame);
    for (std::size_t i = 0; i < frame.pixels.size(); i += 3) {
        ASSERT_FALSE(frame.pixels[i] == kFixed.r && frame.pixels[i + 1] == kFixed.g && frame.pixels[i + 2] == kFixed.b);
    }
}

TEST(Scene, KeyboardFadeAndBar) {
    Song song;
    song.notes = {note(0.0, 1.0, 60)};
    song.length = 4.0;
    for (const bool landscape : {false, true}) {
        const Painter p = painter(song, plain(landscape));
        const ShapeLayout& s = p.layout();
        const Theme& t = p.theme();
        Picture frame;
        p.scene(2.0, frame);
        const int kt = s.keyboard_top;
        const int kb = kt + s.keyboard_height;
        // Edge lines: four rows above the keyboard, three below.
        EXPECT_EQ(frame.at(5, kt - 4), t.edge);
        EXPECT_EQ(frame.at(5, kt - 5), t.background);
        EXPECT_EQ(frame.at(5, kb + 3), t.edge);
        EXPECT_EQ(frame.at(5, kb + 4), t.background);
        // White key C4: columns nearest(x) + 1 to nearest(x + w) - 2, bed
        // around them; black key C#4 over the upper 62 %.
        const auto& k = p.keys()[60];
        const int first = nearest(k.x) + 1;
        const int last = nearest(k.x + k.width) - 2;
        EXPECT_EQ(frame.at(first, kb - 1), t.white);
        EXPECT_EQ(frame.at(last, kb - 1), t.white);
        EXPECT_EQ(frame.at(first - 1, kb - 1), t.bed);
        EXPECT_EQ(frame.at(last + 1, kb - 1), t.bed);
        const int black_bottom = kt + nearest(s.keyboard_height * 0.62);
        const int sharp = middle(p, 61);
        EXPECT_EQ(frame.at(sharp, black_bottom), t.black);
        EXPECT_EQ(frame.at(sharp, black_bottom + 1), t.bed);  // the gap between C and D below it
        // The fade: the first row is the background, the last nearly the base.
        EXPECT_EQ(frame.at(3, s.title_band), t.background);
        // Progress: halfway.
        const int half = nearest(s.margin + (s.width - 2.0 * s.margin) * 0.5);
        const int y = (s.bar_top + s.bar_bottom) / 2;
        EXPECT_EQ(frame.at(half - 4, y), t.fill);
        EXPECT_EQ(frame.at(half + 4, y), t.track);
        EXPECT_EQ(frame.at(s.margin - 1, y), t.background);
    }
}

TEST(Scene, BarOfASongOfLengthZeroAndPastTheEnd) {
    Song song;
    song.notes = {note(0.0, 1.0, 60)};
    song.length = 0.0;
    const Painter p = painter(song, plain());
    const ShapeLayout& s = p.layout();
    const Theme& t = p.theme();
    const int y = (s.bar_top + s.bar_bottom) / 2;
    Picture frame;
    p.scene(0.0, frame);
    EXPECT_EQ(frame.at(s.width / 2, y), t.track);
    p.scene(1.0 / 30.0, frame);
    EXPECT_EQ(frame.at(s.width / 2, y), t.fill);
    EXPECT_EQ(frame.at(s.width - s.margin - 4, y), t.fill);
    // Past the end: full bar, keys unlit.
    p.scene(5.0, frame);
    EXPECT_EQ(frame.at(s.width - s.margin - 4, y), t.fill);
    EXPECT_EQ(frame.at(middle(p, 60), s.keyboard_top + 10), t.white);
    // Without the bar flag nothing is drawn there: the fade over the base.
    Look l = plain();
    l.bar = false;
    const Painter q = painter(song, l);
    q.scene(1.0, frame);
    EXPECT_EQ(frame.at(s.width / 2, y), t.background);
}

// A short two-hand song: a rising left hand and chords over it.
Song short_song() {
    Song song;
    song.hands = true;
    for (int i = 0; i < 8; ++i) song.notes.push_back(note(0.5 * i, 0.5 * i + 0.45, 36 + 2 * i, 10, 40 + 10 * i));
    for (int i = 0; i < 4; ++i) {
        for (const int k : {60, 64, 67}) song.notes.push_back(note(1.0 * i, 1.0 * i + 0.9, k + i, 11, 100));
    }
    song.notes.push_back(note(0.25, 3.75, 84, 2, 70));
    song.length = 4.0;
    return song;
}

TEST(Scene, FramesOfAShortSongLikeTheReference) {
    Look tall = plain();
    tall.title = "Short song";
    tall.second = "Two hands";
    const Painter p = painter(short_song(), tall);
    Picture frame;
    for (const double t : {0.0, 1.2, 3.5}) {
        p.scene(t, frame);
        test::expect_like_reference(test::quarter(frame), "scene-tall-kelm-" + std::to_string(nearest(t * 10)));
    }
    Look wide = plain(true);
    wide.theme = ThemeName::Light;
    wide.title = "Short song, wide";
    const Painter q = painter(short_song(), wide);
    q.scene(2.2, frame);
    test::expect_like_reference(test::quarter(frame), "scene-wide-light-22");
}

TEST(Scene, FrameOverABackdrop) {
    const fs::path dir = fs::temp_directory_path() / ("corvalune-scene-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::vector<std::uint8_t> rgb = test::rgb_of(160, 90, [](int x, int y) {
        return Colour{static_cast<std::uint8_t>(40 + x), static_cast<std::uint8_t>(60 + y), 120};
    });
    test::write_file(dir / "sky.jpg", test::jpeg(160, 90, rgb));
    Look l = plain(true);
    l.picture = dir / "sky.jpg";
    l.treatment = 2;
    l.theme = ThemeName::Warm;
    l.title = "Over a picture";
    const Painter p = painter(short_song(), l);
    Picture frame;
    p.scene(1.2, frame);
    test::expect_like_reference(test::quarter(frame), "scene-wide-warm-backdrop");
    fs::remove_all(dir);
}

}  // namespace
