// The edition rules on parsed options: what passes comes out with one of the
// four rooms spelled as listed, everything else untouched.
#include <gtest/gtest.h>

#include "app/render/edition.hpp"

using namespace corvalune::app;

// Each case pairs a --space value with its expected room. An unset space becomes "Studio", and
// matching ignores case, spaces, hyphens and underscores, as "LIVINGROOM" and "concert_hall" show.
TEST(Edition, SpaceBecomesOneOfTheFourRoomsAsListed) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "Studio"},     {"studio", "Studio"},           {"dry", "Dry"},
        {"living-room", "Living Room"}, {"LIVINGROOM", "Living Room"}, {"living room", "Living Room"},
        {"concert_hall", "Concert Hall"}, {"Concert Hall", "Concert Hall"},
    };
    for (const auto& [given, room] : cases) {
        RenderArgs args;
        args.sound.space = given;
        // player_only rewrites args in place, so the room is read back from args after the call.
        // "(none)" labels the unset case in a failure message.
        ASSERT_TRUE(player_only(args).ok()) << given.value_or("(none)");
        EXPECT_EQ(args.sound.space, room);
    }
}

// The edition rules do not check these values: rate 22050, zero threads, a negative tail and a
// --set with odd whitespace all pass unchanged. Anything wrong with them has to be caught later on
// the road.
TEST(Edition, WhatPassesIsOtherwiseUnchanged) {
    RenderArgs args;
    args.input = "in.mid";
    args.output = "out.flac";
    args.sound.sets = {"dynamics=70", "\u00a0dynamics\t=x"};
    args.sound.quality = Quality::Draft;
    args.sound.seed = 9;
    args.sound.verbose = true;
    args.legacy = true;
    args.threads = 0;
    args.rate = 22050;
    args.format = Format::S16;
    args.channel = 3;
    args.max_tail = -5;
    args.loudness = -14;
    args.report = "r.json";
    args.load_report = "l.json";
    ASSERT_TRUE(player_only(args).ok());
    EXPECT_EQ(args.sound.preset, "default");
    EXPECT_EQ(args.sound.sets, (std::vector<std::string>{"dynamics=70", "\u00a0dynamics\t=x"}));
    EXPECT_EQ(args.sound.quality, Quality::Draft);
    EXPECT_EQ(args.sound.seed, 9u);
    EXPECT_TRUE(args.sound.verbose && args.legacy);
    EXPECT_EQ(args.threads, 0u);
    EXPECT_EQ(args.rate, 22050u);
    EXPECT_EQ(args.format, Format::S16);
    EXPECT_EQ(args.channel, 3);
    EXPECT_EQ(args.max_tail, -5);
    EXPECT_EQ(args.loudness, -14);
    EXPECT_EQ(args.report, "r.json");
    EXPECT_EQ(args.load_report, "l.json");
}

// The rules run in a fixed order, and only the first broken one is reported. Each step repairs
// that rule so that the next one surfaces. "Default" with a capital letter is refused as a
// Corvalune preset, while "default" passes.
TEST(Edition, TheFirstBrokenRuleIsTheOneReported) {
    RenderArgs args;
    args.sound.preset = "Default";
    args.sound.preset_file = "p.json";
    args.sound.piano = "Grand";
    args.sound.curves = {"knock=0,0,0,0,0,0,0,1"};
    args.sound.space = "Hall";
    EXPECT_EQ(player_only(args).error(), "Corvalune Player renders Brivelle alone: \"Default\" is a Corvalune preset");
    args.sound.preset = "default";
    EXPECT_EQ(player_only(args).error(), "Corvalune Player renders Brivelle alone: a preset file (p.json) is for Corvalune");
    args.sound.preset_file.reset();
    // Setting --piano alone is enough to break this rule, and the message names --style as well.
    EXPECT_EQ(player_only(args).error(), "Corvalune Player renders Brivelle alone: --piano and --style are Corvalune's");
    args.sound.piano.reset();
    EXPECT_EQ(player_only(args).error(), "Corvalune Player renders Brivelle alone: --curve is Corvalune's");
    args.sound.curves.clear();
    EXPECT_EQ(player_only(args).error(),
              "Corvalune Player renders Brivelle alone, in one of its rooms: Studio, Dry, Living Room, Concert Hall "
              "(not \"Hall\")");
    EXPECT_EQ(args.sound.space, "Hall") << "a refused space is left as typed";
}
