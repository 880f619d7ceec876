/*
 * Checks parse_window_cli, which reads a command line into either a WindowCli holding LiveArgs or
 * a WindowCliText for help, version or an error. The helpers split these outcomes: refusal returns
 * an error's text, marks help or version text with a help: prefix, and returns empty only when the
 * line parsed; parsed_live records a test failure for any text outcome. The first word is the
 * program's name or path and never sets an option.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "app/window/args.hpp"

using namespace corvalune;
using namespace corvalune::live;

namespace {

std::variant<WindowCli, WindowCliText> parse(std::vector<std::string> words) {
    return parse_window_cli(words);
}

// The refusal's text, or "" when the line parsed.
std::string refusal(std::vector<std::string> words) {
    const auto result = parse(std::move(words));
    // The help: prefix keeps help or version text from looking like an accepted line, so a case
    // that expects acceptance fails.
    if (const auto* text = std::get_if<WindowCliText>(&result)) return text->error ? text->text : "help: " + text->text;
    return "";
}

LiveArgs parsed_live(std::vector<std::string> words) {
    auto result = parse(std::move(words));
    if (auto* text = std::get_if<WindowCliText>(&result)) {
        ADD_FAILURE() << text->text;
        // Default LiveArgs after the failure, so the caller's checks can still run.
        return {};
    }
    return std::get<WindowCli>(std::move(result)).live;
}

}  // namespace

TEST(WindowCli, ThePluginsOneWordGivesEveryDefault) {
    // A single word gives all the defaults, among them delay 0.02, OSC port 9310, preset default,
    // Final quality and seed 1.
    const LiveArgs a = parsed_live({"Corvalune Player"});
    EXPECT_FALSE(a.file);
    EXPECT_FALSE(a.midi_in);
    EXPECT_EQ(a.delay, 0.02);
    EXPECT_EQ(a.osc_in, 9310);
    EXPECT_FALSE(a.silent);
    EXPECT_FALSE(a.exclusive);
    EXPECT_FALSE(a.midi_out);
    EXPECT_FALSE(a.settings);
    EXPECT_EQ(a.sound.preset, "default");
    EXPECT_EQ(a.sound.quality, app::Quality::Final);
    EXPECT_EQ(a.sound.seed, 1u);
    EXPECT_FALSE(a.sound.verbose);
    EXPECT_TRUE(a.sound.sets.empty());
    EXPECT_EQ(a.video, video::MakeVideoArgs{});
}

TEST(WindowCli, EveryOptionIsReadBack) {
    const LiveArgs a =
        parsed_live({"/opt/corvalune/corvalune", "song.mid", "--midi-in", "Keystation", "--delay", "0.05", "--osc-in", "0",
              "--silent", "--exclusive", "--midi-out", "Synth", "--seed", "7", "-q", "draft", "--space", "Dry",
              "--set", "dynamics=30", "--settings", "/tmp/test.json", "--make-video", "song.mid", "--title", "Song"});
    EXPECT_EQ(a.file, std::filesystem::path("song.mid"));
    EXPECT_EQ(a.midi_in, "Keystation");
    EXPECT_EQ(a.delay, 0.05);
    EXPECT_EQ(a.osc_in, 0);
    EXPECT_TRUE(a.silent);
    EXPECT_TRUE(a.exclusive);
    EXPECT_EQ(a.midi_out, "Synth");
    EXPECT_EQ(a.sound.seed, 7u);
    EXPECT_EQ(a.sound.quality, app::Quality::Draft);
    EXPECT_EQ(a.sound.space, "Dry");
    EXPECT_EQ(a.sound.sets, std::vector<std::string>{"dynamics=30"});
    EXPECT_EQ(a.settings, std::filesystem::path("/tmp/test.json"));
    EXPECT_EQ(a.video.make_video, std::filesystem::path("song.mid"));
    EXPECT_EQ(a.video.title, "Song");
}

TEST(WindowCli, RefusalsCarryTheMessageAndTheUsageOfTheCommand) {
    struct Case {
        std::vector<std::string> words;
        std::string part;  // a piece of the refusal; empty: accepted
    };
    // Port 65535 is accepted while 65536 and -1 are refused; --delay -0.5 is refused but
    // --delay=-0.5 is accepted; switches take no =value and may appear only once; --title needs
    // --make-video; a second file is refused.
    const std::vector<Case> cases = {
        {{"corvalune", "--osc-in", "65535"}, ""},
        {{"corvalune", "--osc-in", "65536"}, "65536"},
        {{"corvalune", "--osc-in", "-1"}, "--osc-in"},
        {{"corvalune", "--delay", "soon"}, "soon"},
        {{"corvalune", "--delay", "-0.5"}, "--delay"},
        {{"corvalune", "--delay=-0.5"}, ""},
        {{"corvalune", "--silent=yes"}, "--silent"},
        {{"corvalune", "--exclusive", "--exclusive"}, "more than once"},
        {{"corvalune", "--settings", "s.json"}, ""},
        {{"corvalune", "--title", "Song"}, "--make-video"},
        {{"corvalune", "--quality", "best"}, "best"},
        {{"corvalune", "--loudest"}, "--loudest"},
        {{"corvalune", "a.mid", "b.mid"}, "b.mid"},
    };
    for (const Case& c : cases) {
        const std::string text = refusal(c.words);
        if (c.part.empty()) {
            // The second word names the case in the failure output.
            EXPECT_EQ(text, "") << c.words[1];
            continue;
        }
        EXPECT_NE(text.find(c.part), std::string::npos) << text;
        // Every refusal starts with error: and includes the usage line.
        EXPECT_TRUE(text.starts_with("error: ")) << text;
        EXPECT_NE(text.find("Usage: corvalune [OPTIONS] [FILE]"), std::string::npos) << text;
    }
}

TEST(WindowCli, SwitchesTakeNoValueSoAFollowingWordIsTheFile) {
    // --silent takes no value, so take.mid becomes the file.
    const LiveArgs a = parsed_live({"corvalune", "--silent", "take.mid"});
    EXPECT_TRUE(a.silent);
    EXPECT_EQ(a.file, std::filesystem::path("take.mid"));
}

TEST(WindowCli, HelpAndVersionAreShownNotRefused) {
    const auto version = parse({"corvalune", "--version"});
    ASSERT_TRUE(std::holds_alternative<WindowCliText>(version));
    EXPECT_FALSE(std::get<WindowCliText>(version).error);
    EXPECT_EQ(std::get<WindowCliText>(version).text, "corvalune 1.2.0\n");

    const auto help = parse({"/usr/bin/corvalune", "--help"});
    ASSERT_TRUE(std::holds_alternative<WindowCliText>(help));
    const std::string& text = std::get<WindowCliText>(help).text;
    EXPECT_FALSE(std::get<WindowCliText>(help).error);
    // The help must show the default port and delay as well as each group of options.
    for (const char* part : {"Corvalune: the player in a window of its own", "--midi-in", "--osc-in", "9310", "0.02",
                             "--preset", "--settings", "--make-video", "MIDI file to start playing"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // The order of the help: the live options, the sound options after
    // --midi-out, then --settings, then the make-video options.
    EXPECT_LT(text.find("--midi-out"), text.find("--preset"));
    EXPECT_LT(text.find("--seed"), text.find("--settings"));
    EXPECT_LT(text.find("--settings"), text.find("--make-video"));
}
