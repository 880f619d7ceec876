/*
 * Checks how live::read_video_ask turns a list of OSC arguments from a loopback peer into a
 * video::Request: the MIDI path and title, the asker's text, the folder, the choices and the reply
 * address. Each test starts from full() and overwrites slots by index, so the tests depend on the
 * slot order: 1 title, 2 asker text, 3 second line, 4 colours, 5 shape, 6, 7 and 11 switches, 8
 * folder, 9 picture, 10 note colour, 12 picture position. Pictures writes a small PNG into a temp
 * folder for tests that need a real file, and removes the folder when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/video/backdrop.hpp"
#include "app/video/tests/pictures.hpp"
#include "app/window/video_request.hpp"

using namespace corvalune;
using corvalune::osc::Arg;
using video::ThemeName;

namespace {

// The peer that every request is read from; the first test checks that its port 9123 comes back as
// the request's reply address.
const osc::Peer kAsker = osc::Peer::loopback(9123);

// A picture that the backdrop check accepts, and one it refuses.
struct Pictures {
    // Under the system temp folder, so every Pictures object uses the same path; the destructor
    // removes the whole folder.
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "corvalune_video_ask";
    std::filesystem::path good = folder / "beach.png";
    // The constructor never creates this file, so the backdrop check refuses it.
    std::filesystem::path missing = folder / "gone.png";
    Pictures() {
        std::filesystem::create_directories(folder);
        // A 4 by 4 image built from 48 bytes, all 90.
        video::test::write_file(good, video::test::png(4, 4, std::vector<std::uint8_t>(4 * 4 * 3, 90), false));
    }
    ~Pictures() { std::filesystem::remove_all(folder); }
};

video::Request read(std::vector<Arg> args) {
    return live::read_video_ask(args, kAsker);
}

// Thirteen arguments, every one at its "absent" value's stand-in, to change one by one.
std::vector<Arg> full() {
    // Slot 0 is the MIDI path, whose file name gives the default title; 1 in the switch slots
    // keeps them on, and 500 is the middle of the 0..1000 position range.
    return {"/songs/My_Song.mid", "", "", "", "", "", 1, 1, "", "", "", 1, 500};
}

}  // namespace

TEST(VideoAsk, OnlyAMidiPathMakesATallDarkVideoWithEveryExtra) {
    // With only a path, the title comes from the file name with the extension dropped and
    // underscores turned into spaces: My_Song.mid gives My Song.
    const video::Request r = read({"/songs/My_Song.mid"});
    EXPECT_EQ(r.midi, std::filesystem::path("/songs/My_Song.mid"));
    EXPECT_EQ(r.title, std::string("My Song"));
    EXPECT_FALSE(r.asker_text);
    ASSERT_TRUE(r.folder);
    EXPECT_EQ(*r.folder, video::Folder::Player);
    // r.choices is an optional holding a result: the outer check says choices were read, the inner
    // one says they were accepted.
    ASSERT_TRUE(r.choices && *r.choices);
    const video::Choices& c = **r.choices;
    EXPECT_EQ(c.version, 1u);
    EXPECT_EQ(c.theme, ThemeName::Kelm);
    EXPECT_FALSE(c.landscape);
    EXPECT_TRUE(c.tag && c.card && c.bar);
    EXPECT_FALSE(c.picture);
    EXPECT_FALSE(c.note);
    EXPECT_TRUE(c.colours.empty());
    EXPECT_EQ(c.position_tall, 500);
    EXPECT_EQ(c.position_wide, 500);
    ASSERT_TRUE(r.reply_to);
    EXPECT_EQ(r.reply_to->family(), AF_INET);
    // The reply address is kept as raw socket storage with the port in network byte order, hence
    // ntohs.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&r.reply_to->storage)->sin_port), 9123);

    // No arguments at all: an empty path (refused later, by the window).
    const video::Request empty = read({});
    EXPECT_TRUE(empty.midi.empty());
}

TEST(VideoAsk, WordsAreReadWithoutRegardToLetterCase) {
    struct Case {
        Arg theme;
        Arg shape;
        ThemeName want_theme;
        bool want_landscape;
    };
    // Dark and kelm both give ThemeName::Kelm, and an empty word leaves the defaults; in the last
    // row an int and a float stand where words are expected, so both count as absent.
    const Case cases[] = {
        {"DARK", "LANDSCAPE", ThemeName::Kelm, true}, {"Dark", "vertical", ThemeName::Kelm, false},
        {"kelm", "", ThemeName::Kelm, false},         {"Warm", "Landscape", ThemeName::Warm, true},
        {"LIGHT", "VERTICAL", ThemeName::Light, false}, {"", "landscape", ThemeName::Kelm, true},
        {7, 1.0f, ThemeName::Kelm, false},  // of another type: absent
    };
    for (const Case& c : cases) {
        std::vector<Arg> args = full();
        args[4] = c.theme;
        args[5] = c.shape;
        const video::Request r = read(args);
        ASSERT_TRUE(r.choices && *r.choices);
        EXPECT_EQ((*r.choices)->theme, c.want_theme);
        EXPECT_EQ((*r.choices)->landscape, c.want_landscape);
    }
}

// Errors rank picture, then note colour, then colours, then shape: each row adds one more bad
// field ahead of the others, and the reported error moves to it; words are lower-cased when
// quoted.
TEST(VideoAsk, TheFirstBadWordOfPictureNoteColoursAndShapeIsTheError) {
    const Pictures pictures;
    struct Case {
        Arg picture;
        Arg note;
        Arg theme;
        Arg shape;
        std::string want;
    };
    // The expected message for a missing picture comes from the backdrop module, so the test
    // doesn't depend on its wording.
    const std::string no_picture = video::backdrop::gone(pictures.missing);
    // A note colour is refused even with no picture; #12345G has a non-hex digit and #1234567 has
    // seven digits.
    const Case cases[] = {
        {"", "", "", "Tall", "The video's shape must be vertical or landscape, not \u201Ctall\u201D."},
        {"", "", "Blue", "Tall", "The video's colors must be Kelm, Warm or Light, not \u201CBlue\u201D."},
        {"", "red", "Blue", "Tall", "The video's note color must be colors or #RRGGBB, not \u201Cred\u201D."},
        {"", "#12345G", "", "", "The video's note color must be colors or #RRGGBB, not \u201C#12345G\u201D."},
        {"", "#1234567", "", "", "The video's note color must be colors or #RRGGBB, not \u201C#1234567\u201D."},
        {pictures.missing.string(), "red", "Blue", "Tall", no_picture},
    };
    for (const Case& c : cases) {
        std::vector<Arg> args = full();
        args[9] = c.picture;
        args[10] = c.note;
        args[4] = c.theme;
        args[5] = c.shape;
        const video::Request r = read(args);
        ASSERT_TRUE(r.choices);
        // The message is streamed so that a failure shows which case it was.
        ASSERT_FALSE(*r.choices) << c.want;
        EXPECT_EQ(r.choices->error(), c.want);
        // The folder is read separately, so a bad choice doesn't clear it.
        EXPECT_TRUE(r.folder);  // the folder is read apart
    }
}

TEST(VideoAsk, FolderWords) {
    struct Case {
        Arg word;
        std::optional<video::Folder> want;
        std::string error;
    };
    // Folder words ignore letter case; an empty word or a non-text argument gives Player, and any
    // other word is an error quoted in lower case.
    const Case cases[] = {
        {"ostrevik", video::Folder::Composer, ""},
        {"OSTREVIK", video::Folder::Composer, ""},
        {"Corvalune", video::Folder::Player, ""},
        {"", video::Folder::Player, ""},
        {5, video::Folder::Player, ""},
        {"Desktop", std::nullopt, "The video's folder must be ostrevik or corvalune, not \u201Cdesktop\u201D."},
    };
    for (const Case& c : cases) {
        std::vector<Arg> args = full();
        args[8] = c.word;
        const video::Request r = read(args);
        if (c.want) {
            ASSERT_TRUE(r.folder);
            EXPECT_EQ(*r.folder, *c.want);
        } else {
            ASSERT_FALSE(r.folder);
            EXPECT_EQ(r.folder.error(), c.error);
            EXPECT_TRUE(r.choices && *r.choices);  // good choices stay good
        }
    }
}

// Switch slots are off only for a numeric zero, int or float; NaN, negative numbers and text leave
// them on.
TEST(VideoAsk, SwitchesAreOnUnlessZero) {
    std::vector<Arg> args = full();
    args[6] = 0;
    args[7] = 0.0f;
    args[11] = 0;
    video::Request r = read(args);
    EXPECT_FALSE((*r.choices)->tag);
    EXPECT_FALSE((*r.choices)->card);
    EXPECT_FALSE((*r.choices)->bar);

    args[6] = std::numeric_limits<float>::quiet_NaN();
    args[7] = "0";  // a text is absent: on
    args[11] = -3;
    r = read(args);
    EXPECT_TRUE((*r.choices)->tag);
    EXPECT_TRUE((*r.choices)->card);
    EXPECT_TRUE((*r.choices)->bar);
}

TEST(VideoAsk, PicturePositionIsClampedAndGoesToTheChosenShape) {
    struct Case {
        Arg position;
        bool landscape;
        std::int64_t want;
    };
    // The position is rounded to the nearest whole number, clamped to 0..1000, and written only to
    // the field of the chosen shape: 499.5 gives 500, 499.4 gives 499, NaN gives 0, infinity gives
    // 1000, and text is absent, which leaves 500.
    const Case cases[] = {
        {1200, false, 1000},
        {-5, false, 0},
        {499.5f, true, 500},
        {499.4f, true, 499},
        {-0.5f, false, 0},
        {std::numeric_limits<float>::quiet_NaN(), false, 0},
        {std::numeric_limits<float>::infinity(), true, 1000},
        {"700", false, 500},
    };
    for (const Case& c : cases) {
        std::vector<Arg> args = full();
        args[5] = c.landscape ? "landscape" : "vertical";
        args[12] = c.position;
        const video::Request r = read(args);
        const video::Choices& choices = **r.choices;
        EXPECT_EQ(c.landscape ? choices.position_wide : choices.position_tall, c.want);
        // The shape that wasn't chosen keeps 500.
        EXPECT_EQ(c.landscape ? choices.position_tall : choices.position_wide, 500);
    }
}

// A note colour without a picture is dropped; with a picture, #ff8000 becomes Way::Picker with
// bytes 0xFF 0x80 0x00, and the word COLORS, in any case, becomes Way::Theme with an empty colour.
TEST(VideoAsk, ANoteColourIsKeptOnlyWithAPicture) {
    const Pictures pictures;
    std::vector<Arg> args = full();
    args[10] = "#ff8000";
    video::Request r = read(args);
    ASSERT_TRUE(r.choices && *r.choices);
    EXPECT_FALSE((*r.choices)->note);

    args[9] = pictures.good.string();
    r = read(args);
    ASSERT_TRUE(r.choices && *r.choices) << r.choices->error();
    EXPECT_EQ((*r.choices)->picture, pictures.good);
    EXPECT_EQ((*r.choices)->note, (video::NoteColour{video::Way::Picker, {0xFF, 0x80, 0x00}}));

    args[10] = "COLORS";
    r = read(args);
    EXPECT_EQ((*r.choices)->note, (video::NoteColour{video::Way::Theme, {}}));
}

TEST(VideoAsk, TitlesAndTexts) {
    std::vector<Arg> args = full();
    // A title of only whitespace counts as absent, so the title from the file name is used.
    args[1] = "  \t ";
    const video::Request spaces = read(args);
    EXPECT_EQ(spaces.title, std::string("My Song"));

    std::string accents;
    std::string kept = " ";
    // 300 two-byte characters are cut to 200 characters, not 200 bytes: the leading space plus 199
    // é, without trimming.
    for (int i = 0; i < 300; ++i) {
        accents += "\u00E9";  // two bytes each
        if (i < 199) kept += "\u00E9";
    }
    args[1] = " " + accents;
    const video::Request cut = read(args);
    EXPECT_EQ(cut.title, kept);  // 200 characters, untrimmed

    // An empty asker text counts as absent.
    args[2] = "";
    const video::Request no_text = read(args);
    EXPECT_FALSE(no_text.asker_text);
    args[2] = "Ostrevik 3";
    const video::Request text = read(args);
    EXPECT_EQ(text.asker_text, std::optional<std::string>("Ostrevik 3"));

    // The second line is also cut at 200 characters: 250 x's give 200.
    args[3] = std::string(250, 'x');
    const video::Request second = read(args);
    EXPECT_EQ((*second.choices)->second, std::string(200, 'x'));
}
