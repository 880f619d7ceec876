// Reading a command line into the render's typed options.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/render/cli.hpp"

using namespace corvalune::app;

namespace {

using Args = std::vector<std::string>;

RenderArgs parsed(const Args& args) {
    Parsed p = parse_player_cli("corvaluneplayer-cli", args);
    EXPECT_TRUE(p.cli.has_value()) << p.text;
    return p.cli ? p.cli->render : RenderArgs{};
}

}  // namespace

// Only the input and the output are given, so every other field must come out at its default. A
// wrong default fails here and nowhere else in this file.
TEST(CliArgs, DefaultsComeFromTheirTexts) {
    const RenderArgs a = parsed({"render", "in.mid", "-o", "out.flac"});
    EXPECT_EQ(a.input, "in.mid");
    EXPECT_EQ(a.output, "out.flac");
    EXPECT_EQ(a.sound.preset, "default");
    // One check covers four optional fields at once. It fails when any of them is set, without
    // saying which one.
    EXPECT_FALSE(a.sound.preset_file || a.sound.piano || a.sound.style || a.sound.space);
    EXPECT_TRUE(a.sound.sets.empty());
    EXPECT_TRUE(a.sound.curves.empty());
    EXPECT_EQ(a.sound.quality, Quality::Final);
    EXPECT_EQ(a.sound.seed, 1u);
    EXPECT_FALSE(a.sound.verbose);
    EXPECT_FALSE(a.legacy);
    EXPECT_EQ(a.threads, 2u);
    EXPECT_EQ(a.rate, 48000u);
    EXPECT_EQ(a.format, Format::F32);
    EXPECT_FALSE(a.channel);
    EXPECT_EQ(a.max_tail, 15.0);
    EXPECT_FALSE(a.normalize || a.loudness || a.report || a.load_report);
}

// Every option appears once, in mixed forms: "--output=o.wav" uses an equals sign, "-p", "-q" and
// "-v" are short, and the input comes last, after the options. The seed "+42" shows that a leading
// plus is accepted, "2.5e0" shows the exponent form, and "--normalize -1" takes "-1" as its value
// rather than as an option.
TEST(CliArgs, EveryOptionReadsItsValue) {
    const RenderArgs a = parsed({"render", "--output=o.wav", "-p", "Sterling", "--preset-file", "p.json", "--piano",
                                 "Grand", "--style", "Warm", "--space", "Dry", "--set", "dynamics=60", "--curve",
                                 "hardness=0,0,0,0,0,0,0,0.1", "-q", "regular", "--seed", "+42", "-v", "--legacy",
                                 "--threads", "7", "--rate", "96000", "--format", "s24", "--channel", "10",
                                 "--max-tail", "2.5e0", "--normalize", "-1", "--report", "r.json", "--load-report",
                                 "l.json", "in.mid"});
    EXPECT_EQ(a.input, "in.mid");
    EXPECT_EQ(a.output, "o.wav");
    EXPECT_EQ(a.sound.preset, "Sterling");
    EXPECT_EQ(a.sound.preset_file, "p.json");
    EXPECT_EQ(a.sound.piano, "Grand");
    EXPECT_EQ(a.sound.style, "Warm");
    EXPECT_EQ(a.sound.space, "Dry");
    EXPECT_EQ(a.sound.sets, Args{"dynamics=60"});
    EXPECT_EQ(a.sound.quality, Quality::Regular);
    EXPECT_EQ(a.sound.seed, 42u);
    EXPECT_TRUE(a.sound.verbose);
    EXPECT_TRUE(a.legacy);
    EXPECT_EQ(a.threads, 7u);
    EXPECT_EQ(a.rate, 96000u);
    EXPECT_EQ(a.format, Format::S24);
    EXPECT_EQ(a.channel, 10);
    EXPECT_EQ(a.max_tail, 2.5);
    EXPECT_EQ(a.normalize, -1.0);
    EXPECT_EQ(a.report, "r.json");
    EXPECT_EQ(a.load_report, "l.json");

    // A second command line covers --loudness and s16, the values the first one leaves out.
    const RenderArgs b = parsed({"render", "in.mid", "-o", "o.wav", "--loudness", "-14", "--format", "s16"});
    EXPECT_EQ(b.loudness, -14.0);
    EXPECT_EQ(b.format, Format::S16);
}

// Repeated --set and --curve options append in the order given, whether written as "--set x" or
// "--set=x". Commas inside a value never split it, so "a,b" stays one entry.
TEST(CliArgs, RepeatedListsKeepTheirOrderAndCommas) {
    const RenderArgs a = parsed({"render", "in.mid", "-o", "o.wav", "--set", "dynamics=60", "--set=dynamics=70",
                                 "--curve", "knock=1,2,3,4,5,6,7,8", "--curve", "a,b"});
    EXPECT_EQ(a.sound.sets, (Args{"dynamics=60", "dynamics=70"}));
    EXPECT_EQ(a.sound.curves, (Args{"knock=1,2,3,4,5,6,7,8", "a,b"}));
}

TEST(CliArgs, HyphenLedValuesAndTheEndOfOptions) {
    // A value that starts with a hyphen needs the "=" form here, while "--loudness -16" below
    // shows a separate negative number taken as a value. "INF" and "nan" read as infinity and NaN.
    EXPECT_EQ(parsed({"render", "in.mid", "-o", "o.wav", "--max-tail=-5"}).max_tail, -5.0);
    EXPECT_TRUE(std::isinf(parsed({"render", "in.mid", "-o", "o.wav", "--max-tail", "INF"}).max_tail));
    EXPECT_TRUE(std::isnan(parsed({"render", "in.mid", "-o", "o.wav", "--max-tail", "nan"}).max_tail));
    EXPECT_EQ(parsed({"render", "in.mid", "-o", "-", "--loudness", "-16"}).output, "-");
    // "--set=" adds an empty entry, and the "--verbose" after it is still read as an option.
    EXPECT_EQ(parsed({"render", "in.mid", "-o", "o.wav", "--set=", "--verbose"}).sound.sets, Args{""});
    // "--" ends the options, so "-in.mid" is taken as the input.
    EXPECT_EQ(parsed({"render", "-o", "o.wav", "--", "-in.mid"}).input, "-in.mid");
    // Short options can be clustered: in "-vo", v sets verbose and o takes the next argument. An
    // option can also carry its value attached, with or without "=".
    EXPECT_EQ(parsed({"render", "-vo", "o.wav", "in.mid"}).output, "o.wav");
    EXPECT_EQ(parsed({"render", "-oo.wav", "in.mid"}).output, "o.wav");
    EXPECT_EQ(parsed({"render", "-o=o.wav", "in.mid"}).output, "o.wav");
    EXPECT_EQ(parsed({"render", "-vq=draft", "-o", "o.wav", "in.mid"}).sound.quality, Quality::Draft);
}

TEST(CliArgs, ThePresetValueParserNamesTheInstrumentDefault) {
    // Different case, spaces and hyphens in the instrument's name all map to "default". Only those
    // spellings are mapped, so "Default" and "warm_grand" pass through as typed.
    for (const std::string spelling : {"brivelle", "BRIVELLE", "Brivelle", "bri velle", "B-r-i-v-e-l-l-e"}) {
        EXPECT_EQ(parsed({"render", "in.mid", "-o", "o.wav", "--preset", spelling}).sound.preset, "default")
            << spelling;
    }
    EXPECT_EQ(parsed({"render", "in.mid", "-o", "o.wav", "--preset", "Default"}).sound.preset, "Default");
    EXPECT_EQ(parsed({"render", "in.mid", "-o", "o.wav", "--preset", "warm_grand"}).sound.preset, "warm_grand");
}

// No arguments is a usage error: exit code 2, with the text meant for standard error. The version
// text does not change with the program name it is called by.
TEST(CliArgs, ShownTextsGoWhereTheyBelong) {
    const Parsed none = parse_player_cli("corvaluneplayer-cli", {});
    EXPECT_FALSE(none.to_stdout);
    EXPECT_EQ(none.exit_code, 2);
    const Parsed version = parse_player_cli("renamed", Args{"-V"});
    EXPECT_TRUE(version.to_stdout);
    EXPECT_EQ(version.text, "corvaluneplayer-cli 1.0.8 (build 407406f)\n");
    // The usage lines name the program as it was called.
    const Parsed error = parse_player_cli("renamed", Args{"render"});
    // "render" without an input or an output is refused with exit code 2.
    EXPECT_EQ(error.exit_code, 2);
    EXPECT_NE(error.text.find("Usage: renamed render [OPTIONS]"), std::string::npos) << error.text;
}
