// The program as a user meets it: argument lists against exit code, output
// streams and messages. An input that does not exist ends a call that got
// through parsing and the edition rules with "error: cannot read", so such
// calls show that an argument list was accepted without rendering anything;
// they write to /dev/null, which the render opens before it reads its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/tests/run_program.hpp"
#include "engine/util/tests/scratch_folder.hpp"

namespace {

using corvalune::test_support::Ran;
using corvalune::test_support::run_program;
using Args = std::vector<std::string>;

// A top-level folder not expected to exist, so every call that reaches the input fails to open it.
const std::string kMissing = "/nonexistent-corvalune/in.mid";
// The whole standard error of an accepted call: a single line.
const std::string kAccepted = "error: cannot read " + kMissing + ": No such file or directory\n";
// Every edition refusal starts with this text and adds either a colon clause or a comma clause.
const std::string kEdition = "error: Corvalune Player renders Brivelle alone";

Ran run(const Args& args) {
    return run_program(CORVALUNE_CLI, args);
}

// A render call on the missing input with some options added.
Args render(const Args& more) {
    // The output goes to /dev/null, so an accepted call leaves no file behind.
    Args args = {"render", kMissing, "-o", "/dev/null"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// One argument list with the outcome it must have.
struct Case {
    Args args;
    int code;
    bool prints;         // something on standard output
    // Only a substring is checked, so wrapping and the usage text after a message do not matter.
    std::string stderr;  // a piece of standard error; empty: nothing there
};

// Runs the case and checks the exit code, whether standard output is non-empty, and standard
// error. Standard error must either be empty or contain the expected piece.
void expect(const Case& c) {
    const Ran ran = run(c.args);
    std::string shown;
    // Brackets make empty arguments and arguments with spaces visible in the trace. For example,
    // {"--set="} shows as " [--set=]".
    for (const std::string& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE("arguments:" + shown + "\nstderr: " + ran.err);
    EXPECT_EQ(ran.exit_code, c.code);
    EXPECT_EQ(!ran.out.empty(), c.prints) << ran.out;
    if (c.stderr.empty()) {
        EXPECT_EQ(ran.err, "");
    } else {
        EXPECT_NE(ran.err.find(c.stderr), std::string::npos);
    }
}

}  // namespace

TEST(Cli, HelpAndVersion) {
    // A call with no arguments prints usage on standard error with exit 2. Every help form exits 0
    // and prints. --help wins even after an input. --version exists only at the top level, so
    // after "render" it is an error.
    const std::vector<Case> cases = {
        {{}, 2, false, "Usage: corvaluneplayer-cli <COMMAND>"},
        {{"-h"}, 0, true, ""},
        {{"--help"}, 0, true, ""},
        {{"help"}, 0, true, ""},
        {{"render", "-h"}, 0, true, ""},
        {{"render", "--help"}, 0, true, ""},
        {{"help", "render"}, 0, true, ""},
        {{"render", kMissing, "--help"}, 0, true, ""},
        {{"-V"}, 0, true, ""},
        {{"--version"}, 0, true, ""},
        {{"help", "play"}, 2, false, "unrecognized subcommand 'play'"},
        {{"render", "--version"}, 2, false, "unexpected argument '--version'"},
    };
    for (const Case& c : cases) expect(c);

    // Both spellings must print the exact same line, newline included.
    EXPECT_EQ(run({"--version"}).out, "corvaluneplayer-cli 1.0.8 (build 407406f)\n");
    EXPECT_EQ(run({"-V"}).out, "corvaluneplayer-cli 1.0.8 (build 407406f)\n");

    const std::string top = run({"-h"}).out;
    EXPECT_NE(top.find("Corvalune Player's renderer: Brivelle alone, MIDI in, audio out"), std::string::npos);
    EXPECT_NE(top.find("render  Render a MIDI file to FLAC or WAV with Brivelle"), std::string::npos);
    // The call with no arguments prints the -h text on standard error instead of standard output.
    EXPECT_EQ(run({}).err, top) << "a call without arguments shows the short top-level help";

    // The short help lists the quality names; the long one their help too.
    const std::string brief = run({"render", "-h"}).out;
    const std::string full = run({"render", "--help"}).out;
    EXPECT_NE(brief.find("Usage: corvaluneplayer-cli render [OPTIONS] --output <OUTPUT> <INPUT>"), std::string::npos);
    EXPECT_NE(brief.find("[possible values: draft, regular, final]"), std::string::npos);
    // The brief help lists quality names without their descriptions; only --help carries the
    // descriptions.
    EXPECT_EQ(brief.find("about a third of the time"), std::string::npos);
    EXPECT_NE(full.find("- regular: Regular quality: about a third of the time of final (high quality)"),
              std::string::npos);
    // "help render" must print exactly the long help of "render --help".
    EXPECT_EQ(run({"help", "render"}).out, full);
    // Each of these pieces must appear in the brief help: option spellings, value names, defaults
    // and value lists.
    for (const char* shown :
         {"--max-tail <MAX_TAIL>", "[default: 15]", "--threads <THREADS>", "[default: 2]", "[default: 48000]",
          "--curve <KNOB=B1,...,B8>", "--load-report <LOAD_REPORT>", "[possible values: f32, s24, s16]",
          "-p, --preset <PRESET>", "[default: default]", "-q, --quality <QUALITY>", "[default: final]",
          "-v, --verbose", "<INPUT>  Input MIDI file"}) {
        EXPECT_NE(brief.find(shown), std::string::npos) << shown;
    }
}

TEST(Cli, ParseErrorsExitWithTwo) {
    // The usage line that follows every parse error, checked once below.
    const std::string usage = "Usage: corvaluneplayer-cli render [OPTIONS] --output <OUTPUT> <INPUT>";
    // The cases sit on range edges that the accepted list in the next test completes. --channel
    // rejects 0 and 17 but takes 16 and +1. --seed rejects 2^64 but takes 2^64-1. --rate rejects
    // 2^32. --loudness rejects -70.01 but takes -70. A separated "-5" after --max-tail is refused,
    // with a hint to write --max-tail=-5, which is accepted.
    const std::vector<Case> cases = {
        {{"render"}, 2, false, "--output <OUTPUT>, <INPUT>"},
        {{"render", kMissing}, 2, false, "not provided: --output <OUTPUT>\n"},
        {{"render", "-o", "x.flac"}, 2, false, "not provided: <INPUT>\n"},
        {{"render", kMissing, "-o"}, 2, false, "a value is required for '--output <OUTPUT>'"},
        {{"play"}, 2, false, "unrecognized subcommand 'play'"},
        {{"--bogus"}, 2, false, "unexpected argument '--bogus'"},
        {render({"--bogus"}), 2, false, "unexpected argument '--bogus'"},
        {render({"second.mid"}), 2, false, "unexpected argument 'second.mid'"},
        {render({"--", "second.mid"}), 2, false, "unexpected argument 'second.mid'"},
        {render({"--verbose=1"}), 2, false, "the flag '--verbose' takes no value, but '1' was given"},
        {render({"--legacy=false"}), 2, false, "the flag '--legacy' takes no value"},
        // Values that do not parse or lie outside their range.
        {render({"--channel", "0"}), 2, false, "invalid value '0' for '--channel <CHANNEL>'"},
        {render({"--channel", "17"}), 2, false, "invalid value '17'"},
        {render({"--channel", "x"}), 2, false, "invalid value 'x'"},
        {render({"--quality", "Final"}), 2, false, "expected one of draft, regular, final"},
        {render({"--format", "S16"}), 2, false, "expected one of f32, s24, s16"},
        {render({"--seed", "0x10"}), 2, false, "invalid value '0x10' for '--seed <SEED>'"},
        {render({"--seed", "18446744073709551616"}), 2, false, "invalid value"},
        {render({"--rate", "4294967296"}), 2, false, "invalid value"},
        {render({"--rate=-1"}), 2, false, "invalid value '-1' for '--rate <RATE>'"},
        {render({"--max-tail", "ten"}), 2, false, "expected a number"},
        {render({"--threads", "1.5"}), 2, false, "invalid value '1.5'"},
        // A level that is not finite would reach every sample.
        {render({"--normalize", "inf"}), 2, false, "expected a finite number"},
        {render({"--normalize=nan"}), 2, false, "expected a finite number"},
        {render({"--loudness", "-Infinity"}), 2, false, "expected a finite number"},
        // Under the loudness measurement's gate no target can be met.
        {render({"--loudness", "-200"}), 2, false,
         "invalid value '-200' for '--loudness <LOUDNESS>': expected -70 or more (LUFS; nothing quieter can be "
         "measured)"},
        {render({"--loudness=-70.01"}), 2, false, "invalid value '-70.01' for '--loudness <LOUDNESS>'"},
        // Hyphen-led values: only where the option takes them, unless joined.
        {render({"--max-tail", "-5"}), 2, false, "--max-tail=-5"},
        {render({"--rate", "-1"}), 2, false, "'-1' is not a value for '--rate <RATE>'"},
        {render({"--set", "--verbose"}), 2, false, "'--verbose' is not a value for '--set <KEY=VALUE>'"},
        // Repeats and conflicts.
        {render({"--seed", "1", "--seed", "2"}), 2, false, "'--seed <SEED>' cannot be used more than once"},
        {render({"-v", "-v"}), 2, false, "'--verbose' cannot be used more than once"},
        {render({"-vv"}), 2, false, "'--verbose' cannot be used more than once"},
        {render({"--space", "Dry", "--space", "Dry"}), 2, false, "cannot be used more than once"},
        {render({"-o", "again.wav"}), 2, false, "'--output <OUTPUT>' cannot be used more than once"},
        {render({"--normalize", "-1", "--loudness", "-14"}), 2, false,
         "'--loudness <LOUDNESS>' cannot be used with '--normalize <NORMALIZE>'"},
        // Text values must be UTF-8.
        {render({"--piano", "\xff"}), 2, false, "'--piano <PIANO>' is not valid UTF-8"},
        {render({"--preset", "Bri\xc3"}), 2, false, "'--preset <PRESET>' is not valid UTF-8"},
    };
    // Each case must exit with 2, print nothing on standard output and name its problem on
    // standard error.
    for (const Case& c : cases) expect(c);
    // Every parse error shows the usage after its message.
    const Ran ran = run(render({"--channel", "17"}));
    // The message begins at the very start of standard error, with no text before "error: ".
    EXPECT_EQ(ran.err.rfind("error: ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find(usage), std::string::npos) << ran.err;
}

TEST(Cli, AcceptedArgumentListsReachTheRender) {
    // Each list must parse, pass the edition rules and fail only at the missing input. Options can
    // be bundled (-vq draft) and values attached (-qdraft). Spaces around a --set key are
    // accepted, as is a --set value that is not a number. Preset and space names are matched
    // whatever their case and spacing.
    const std::vector<Args> accepted = {
        render({}),
        render({"--max-tail=-5"}),
        render({"--max-tail", "inf"}),
        render({"--normalize", "-1"}),
        render({"--loudness", "-14"}),
        render({"--loudness=-14"}),
        render({"--loudness", "-70"}),
        render({"--channel", "16"}),
        render({"--channel", "+1"}),
        render({"--quality", "regular"}),
        render({"-q", "draft", "--format", "s16"}),
        render({"-vq", "draft"}),
        render({"-qdraft"}),
        render({"--seed", "18446744073709551615"}),
        render({"--rate", "+48000", "--threads", "64"}),
        render({"--legacy", "--threads", "0"}),
        render({"--report", "/dev/null", "--load-report", "/dev/null"}),
        render({"--set", "dynamics=60", "--set", "dynamics=70"}),
        render({"--set", " dynamics =70", "--set", "dynamics=loud"}),
        render({"--preset", "brivelle"}),
        render({"--preset", "BRIVELLE"}),
        render({"--preset=Brivelle"}),
        render({"-p", "bri velle"}),
        render({"--preset", "default"}),
        render({"--space", "living-room"}),
        render({"--space", "LIVINGROOM"}),
        render({"--space", "concert hall"}),
        render({"--space=dry"}),
        {"render", "-o", "/dev/null", "--", kMissing},
        {"render", "--output=/dev/null", kMissing},
    };
    for (const Args& args : accepted) {
        std::string shown;
        for (const std::string& a : args) shown += " [" + a + "]";
        const Ran ran = run(args);
        EXPECT_EQ(ran.exit_code, 1) << shown;
        EXPECT_EQ(ran.out, "") << shown;
        EXPECT_EQ(ran.err, kAccepted) << shown;
    }
    // A path takes any bytes, and the message gives them back.
    const std::string bytes = "/nonexistent-corvalune/\xff.wav";
    const Ran ran = run({"render", kMissing, "-o", bytes});
    // The output is opened before the input is read. Its failure comes first, with exit 2, and the
    // message repeats the path's bytes unchanged.
    EXPECT_EQ(ran.exit_code, 2);
    EXPECT_EQ(ran.err, "error: cannot write " + bytes + ": No such file or directory\n");
}

TEST(Cli, EditionRefusalsPrintOneLineAndExitWithOne) {
    struct Refusal {
        Args more;
        std::string line;
    };
    // Refusals exit with 1 and print exactly one line. "Default" is refused here, while "default"
    // in the accepted list passes. An empty --set value leaves two spaces in the message.
    const std::vector<Refusal> refusals = {
        {{"--preset", "Default"}, kEdition + ": \"Default\" is a Corvalune preset\n"},
        {{"--preset", "Sterling"}, kEdition + ": \"Sterling\" is a Corvalune preset\n"},
        {{"--preset-file", "p.json"}, kEdition + ": a preset file (p.json) is for Corvalune\n"},
        // The preset file is the earlier rule.
        {{"--piano", "Grand", "--preset-file", "p.json"}, kEdition + ": a preset file (p.json) is for Corvalune\n"},
        {{"--piano", "Grand"}, kEdition + ": --piano and --style are Corvalune's\n"},
        {{"--style", "Warm"}, kEdition + ": --piano and --style are Corvalune's\n"},
        {{"--curve", "hardness=0,0,0,0,0,0,0,0.1"}, kEdition + ": --curve is Corvalune's\n"},
        {{"--set", "Dynamics=70"},
         kEdition + ": --set Dynamics=70 is Corvalune's (the Player takes --set dynamics=N alone)\n"},
        {{"--set", "dynamics"},
         kEdition + ": --set dynamics is Corvalune's (the Player takes --set dynamics=N alone)\n"},
        {{"--set", "dynamics=70", "--set", "volume=3"},
         kEdition + ": --set volume=3 is Corvalune's (the Player takes --set dynamics=N alone)\n"},
        {{"--set="}, kEdition + ": --set  is Corvalune's (the Player takes --set dynamics=N alone)\n"},
        {{"--space", "Hall"},
         kEdition + ", in one of its rooms: Studio, Dry, Living Room, Concert Hall (not \"Hall\")\n"},
        {{"--space", ""}, kEdition + ", in one of its rooms: Studio, Dry, Living Room, Concert Hall (not \"\")\n"},
        // The rules run before the render road looks at the rate.
        {{"--space", "Hall", "--rate", "22050"},
         kEdition + ", in one of its rooms: Studio, Dry, Living Room, Concert Hall (not \"Hall\")\n"},
    };
    for (const Refusal& r : refusals) {
        // Each refusal must leave standard output empty and print exactly its line, with nothing
        // after it.
        const Ran ran = run(render(r.more));
        EXPECT_EQ(ran.exit_code, 1) << r.line;
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err, r.line);
    }
}

// Gives each test a scratch folder so that checks can see that nothing was written.
class CliFiles : public corvalune::test_support::ScratchFolder {};

TEST_F(CliFiles, RoadFailuresBeforeTheRenderExitWithOneAndWriteNothing) {
    const std::string out = (dir_ / "out.flac").string();
    const std::string report = (dir_ / "report.json").string();
    const std::string fixtures = CORVALUNE_FIXTURES;
    struct Failing {
        Args args;
        std::string line;
    };
    // The rate message appears even though the input is missing, and it comes before the input is
    // opened. The other cases fail on a missing input, a corrupt MIDI file and a folder given as
    // input, and one is refused with a real input and a report path set.
    const std::vector<Failing> failing = {
        // The rate is checked before the input file is opened.
        {{"render", kMissing, "-o", out, "--rate", "22050"},
         "error: unsupported sample rate 22050 (use 44100, 48000 or 96000)\n"},
        {{"render", kMissing, "-o", out, "--report", report}, kAccepted},
        {{"render", fixtures + "/edge/test-corrupt-file-missing-byte.mid", "-o", out}, "error: invalid MIDI file: "},
        {{"render", dir_.string(), "-o", out}, "error: cannot read " + dir_.string() + ": "},
        // Refused calls write nothing either.
        {{"render", fixtures + "/edge/test-c-major-scale.mid", "-o", out, "--report", report, "--preset", "x"},
         kEdition + ": \"x\" is a Corvalune preset\n"},
    };
    for (const Failing& f : failing) {
        const Ran ran = run(f.args);
        EXPECT_EQ(ran.exit_code, 1) << f.line;
        // Standard error must start with the expected line; some lines are prefixes because the
        // rest depends on the system's message.
        EXPECT_EQ(ran.err.rfind(f.line, 0), 0u) << ran.err;
        // Exactly one newline, so the whole of standard error is that single line.
        EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
        // The folder stays empty: no output, no report and no temporary file.
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "nor any temporary file";
    }
}
