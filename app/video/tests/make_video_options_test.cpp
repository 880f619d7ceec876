/*
 * Checks the make-video command-line options through CLI11. Each test builds a bare command, lets
 * MakeVideoArgs::add register the options, parses a word list and, if parsing succeeds, reads the
 * values back with MakeVideoArgs::read. The tests cover reading back every option and the "="
 * form, the parser's checks of value forms and of which options need --make-video, each exact
 * error sentence, and the order and texts of the help output. add must run before parse, and read
 * only after a parse that did not throw.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/video/options.hpp"

using namespace corvalune;
using namespace corvalune::video;

namespace {

// The words after the program's name, parsed by a command holding only the
// make-video options: the options read back, or the parser's message.
struct Parsed {
    // Holds the values read back only when parsing succeeded and is empty otherwise, so tests
    // ASSERT on it before dereferencing it.
    std::optional<MakeVideoArgs> args;
    // The ParseError's what() text on failure and empty on success; ASSERTs print it so a failing
    // case shows the parser's own reason.
    std::string error;
};

// A fresh CLI::App for each call keeps one case's parsed state out of the next, and the words are
// taken by value because they are only copied, reversed.
Parsed parse(std::vector<std::string> words) {
    CLI::App command("test", "corvalune");
    MakeVideoArgs::add(command);
    // CLI11 takes the words in reverse order.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
        command.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Only CLI::ParseError is caught, so any other exception escapes and fails the test
        // instead of passing as a parse error.
        return {std::nullopt, e.what()};
    }
    // read runs on the same command the options were added to, and only after a parse that did not
    // throw.
    return {MakeVideoArgs::read(command), {}};
}

TEST(MakeVideoOptions, NoneGivenLeavesEveryFieldEmpty) {
    const Parsed p = parse({});
    ASSERT_TRUE(p.args) << p.error;
    // Comparing with a value-initialised MakeVideoArgs shows that no field picks up a default when
    // its option is absent.
    EXPECT_EQ(*p.args, MakeVideoArgs{});
}

TEST(MakeVideoOptions, EveryOptionIsReadBack) {
    // Every option is given once, with non-ASCII text in the path and the title, to show that
    // values arrive unchanged.
    const Parsed p = parse({"--make-video", "/songs/Für Elise.mid", "--title", "Für Elise", "--second-line",
                            "played by me", "--colors", "Warm", "--shape", "landscape", "--folder", "ostrevik",
                            "--tag", "off", "--end-card", "on", "--progress-bar", "off", "--picture",
                            "/pics/caf\xE9.jpg", "--picture-position", "-20", "--note-color", "#FF8000",
                            "--reply-port", "9311"});
    ASSERT_TRUE(p.args) << p.error;
    const MakeVideoArgs& a = *p.args;
    EXPECT_EQ(a.make_video, std::filesystem::path("/songs/Für Elise.mid"));
    EXPECT_EQ(a.title, "Für Elise");
    EXPECT_EQ(a.second_line, "played by me");
    EXPECT_EQ(a.colors, "Warm");
    EXPECT_EQ(a.shape, "landscape");
    EXPECT_EQ(a.folder, "ostrevik");
    EXPECT_EQ(a.tag, "off");
    EXPECT_EQ(a.end_card, "on");
    EXPECT_EQ(a.progress_bar, "off");
    // A path may hold bytes that are not text.
    EXPECT_EQ(a.picture, std::filesystem::path("/pics/caf\xE9.jpg"));
    // -20 is read back as -20, so the 0..1000 shown in the help is not enforced by the parser.
    EXPECT_EQ(a.picture_position, -20);
    EXPECT_EQ(a.note_color, "#FF8000");
    EXPECT_EQ(a.reply_port, 9311);

    // The "=" form, and an empty text given as its own word.
    const Parsed q = parse({"--make-video=a.mid", "--second-line", "", "--picture-position=5000", "--reply-port=0"});
    ASSERT_TRUE(q.args) << q.error;
    EXPECT_EQ(q.args->make_video, std::filesystem::path("a.mid"));
    EXPECT_EQ(q.args->second_line, "");
    // 5000 also lies outside the 0..1000 of the help and is still kept as given.
    EXPECT_EQ(q.args->picture_position, 5000);
    // 0 is the low end of the accepted port range 0..65535.
    EXPECT_EQ(q.args->reply_port, 0);
}

// One command line with the exact parser message it must produce.
struct Case {
    std::vector<std::string> words;
    // Empty: accepted.
    std::string error;
};

TEST(MakeVideoOptions, ParserChecksFormAndTheNeedForAVideo) {
    const std::vector<Case> cases = {
        // Two options stand alone; the others need --make-video.
        {{"--shape", "vertical"}, ""},
        {{"--reply-port", "9311"}, ""},
        {{"--shape", "landscape", "--reply-port", "65535"}, ""},
        {{"--title", "x"}, "--title requires --make-video"},
        {{"--second-line", "x"}, "--second-line requires --make-video"},
        {{"--colors", "Warm"}, "--colors requires --make-video"},
        {{"--folder", "ostrevik"}, "--folder requires --make-video"},
        {{"--tag", "on"}, "--tag requires --make-video"},
        {{"--end-card", "on"}, "--end-card requires --make-video"},
        {{"--progress-bar", "on"}, "--progress-bar requires --make-video"},
        {{"--picture", "/a.png"}, "--picture requires --make-video"},
        {{"--picture-position", "500"}, "--picture-position requires --make-video"},
        {{"--note-color", "#000000"}, "--note-color requires --make-video"},
        // Whole numbers of any size for the position; clamping is the user's.
        {{"--make-video", "a.mid", "--picture-position", "-9223372036854775808"}, ""},
        {{"--make-video", "a.mid", "--picture-position", "+7"}, ""},
        {{"--make-video", "a.mid", "--picture-position", "12.5"},
         "--picture-position: the value '12.5' is not a whole number from -9223372036854775808 to "
         "9223372036854775807"},
        {{"--make-video", "a.mid", "--picture-position", "0x10"},
         "--picture-position: the value '0x10' is not a whole number from -9223372036854775808 to "
         "9223372036854775807"},
        {{"--make-video", "a.mid", "--picture-position", "9223372036854775808"},
         "--picture-position: the value '9223372036854775808' is not a whole number from -9223372036854775808 to "
         "9223372036854775807"},
        {{"--make-video", "a.mid", "--picture-position=+-5"},
         "--picture-position: the value '+-5' is not a whole number from -9223372036854775808 to "
         "9223372036854775807"},
        {{"--reply-port", "70000"}, "--reply-port: the value '70000' is not a port number from 0 to 65535"},
        {{"--reply-port", "65536"}, "--reply-port: the value '65536' is not a port number from 0 to 65535"},
        {{"--reply-port=-1"}, "--reply-port: the value '-1' is not a port number from 0 to 65535"},
        {{"--reply-port", "port"}, "--reply-port: the value 'port' is not a port number from 0 to 65535"},
        // Texts are UTF-8; paths are not held to it.
        {{"--make-video", "a.mid", "--title", "caf\xE9"}, "--title: the value is not valid UTF-8 text"},
        {{"--make-video", "caf\xE9.mid"}, ""},
        // Exactly one value, once.
        {{"--make-video"}, "--make-video: 1 required FILE missing"},
        {{"--make-video", "a.mid", "--title"}, "--title: 1 required TITLE missing"},
        {{"--make-video", "a.mid", "--title", "x", "--title", "y"}, "--title: At Most 1 required but received 2"},
        {{"--make-video", "a.mid", "--make-video", "b.mid"}, "--make-video: At Most 1 required but received 2"},
    };
    for (const Case& c : cases) {
        std::string line;
        // The words are joined only as a SCOPED_TRACE label, so a failure names the command line
        // that caused it.
        for (const auto& w : c.words) line += w + " ";
        SCOPED_TRACE(line);
        const Parsed p = parse(c.words);
        // An empty expected message means the words must parse; if they do not, the parser's
        // message is printed.
        if (c.error.empty()) {
            EXPECT_TRUE(p.args) << p.error;
        } else {
            EXPECT_FALSE(p.args);
            // The whole sentence is compared, so any change of wording, including CLI11's own "At
            // Most 1 required" text, fails here.
            EXPECT_EQ(p.error, c.error);
        }
    }
}

// Help is checked by finding each expected piece after the end of the previous match, so the
// options must come in this order, with any other text between them.
TEST(MakeVideoOptions, HelpListsTheOptionsInOrderWithTheirTexts) {
    CLI::App command("test", "corvalune");
    MakeVideoArgs::add(command);
    const std::string help = command.help();
    // Each entry is an option with its value name, or a piece of a description; options with no
    // description entry are checked only for their place.
    const std::vector<std::string> lines = {
        "--make-video FILE",
        "Make a song video of this MIDI file (Ostrevik's Make video…)",
        "--title TITLE",
        "The video's title (with --make-video)",
        "--second-line SECOND_LINE",
        "--colors COLORS",
        "The colors: Kelm, Warm or Light (with --make-video)",
        "--shape SHAPE",
        "vertical or landscape (with --make-video or --picture-color)",
        "--folder FOLDER",
        "--tag TAG",
        "The \"Made with\" line along the bottom: on or off (with --make-video)",
        "--end-card END_CARD",
        "--progress-bar PROGRESS_BAR",
        "--picture FILE",
        "--picture-position 0..1000",
        "--note-color #RRGGBB",
        "--reply-port REPLY_PORT",
        "to this UDP port on 127.0.0.1 (with --make-video or --picture-color)",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        // Searching from at rather than from 0 keeps a piece from matching text that came before
        // the previous piece.
        const std::size_t found = help.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << help;
        // Moving past the whole match means "--picture-position" cannot be satisfied by anything
        // before the end of "--picture FILE".
        at = found + line.size();
    }
    // None of them has a short form or a default.
    EXPECT_EQ(help.find("Default"), std::string::npos) << help;
}

}  // namespace
