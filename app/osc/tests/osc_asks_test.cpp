// What each incoming address asks for: the leading run of numbers, the clamps
// and defaults, the conditions that make a message ignored; and the due time
// of a message from its time tag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/osc/asks.hpp"
#include "app/osc/link.hpp"
#include "app/osc/tests/wire.hpp"

using namespace corvalune;
using namespace corvalune::osc;

namespace {

// kInf and kNaN check that non-finite numbers end an argument's run of numbers.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// An argument that is neither number nor text; it ends the run like a text does.
const Arg kOther = Arg::Other{};

// Builds an untagged message from loopback port 4000. The preset test reads that port back through
// from.port().
Ask ask(const std::string& address, std::vector<Arg> args) {
    return read_ask(Message{std::nullopt, address, std::move(args)}, Peer::loopback(4000));
}

// An expected value of none means read_ask must give std::monostate.
struct MidiCase {
    const char* what;
    const char* address;
    std::vector<Arg> args;
    std::optional<MidiAsk> expected;  // none: ignored
};

TEST(OscAsks, NotesAndControllersReadTheirLeadingNumbers) {
    // MidiAsk holds the status without a channel (0x90 note on, 0x80 note off, 0xB0 controller)
    // and a 0-based channel, while messages give channels 1..16, clamped. So 16 gives 15 and 17
    // gives 15. A key of -0.5 rounds to -1 and then clamps to 0.
    const MidiCase cases[] = {
        {"note on, channel 1 by default", "/cv/note_on", {60, 100}, MidiAsk{0x90, 60, 100, 0}},
        {"a float key rounds half away from zero", "/cv/note_on", {60.5f, 100}, MidiAsk{0x90, 61, 100, 0}},
        {"a negative float rounds away from zero", "/cv/note_on", {-0.5f, 100}, MidiAsk{0x90, 0, 100, 0}},
        {"key and velocity clamped to 0..127", "/cv/note_on", {300, -5}, MidiAsk{0x90, 127, 0, 0}},
        {"huge floats saturate before the clamp", "/cv/note_on", {1e30f, -1e30f}, MidiAsk{0x90, 127, 0, 0}},
        {"channel 16", "/cv/note_on", {60, 100, 16}, MidiAsk{0x90, 60, 100, 15}},
        {"channel 0 becomes 1", "/cv/note_on", {60, 100, 0}, MidiAsk{0x90, 60, 100, 0}},
        {"channel -3 becomes 1", "/cv/note_on", {60, 100, -3}, MidiAsk{0x90, 60, 100, 0}},
        {"channel 17 becomes 16", "/cv/note_on", {60, 100, 17}, MidiAsk{0x90, 60, 100, 15}},
        {"a text ends the run: channel 1", "/cv/note_on", {60, 100, "3"}, MidiAsk{0x90, 60, 100, 0}},
        {"an infinite float ends the run", "/cv/note_on", {60, 100, kInf}, MidiAsk{0x90, 60, 100, 0}},
        {"an other argument ends the run", "/cv/note_on", {60, 100, kOther, 5}, MidiAsk{0x90, 60, 100, 0}},
        {"further arguments are not read", "/cv/note_on", {60, 100, 2, 9, "x"}, MidiAsk{0x90, 60, 100, 1}},
        {"one number is not enough", "/cv/note_on", {60}, std::nullopt},
        {"a text first is ignored", "/cv/note_on", {"60", 100, 1}, std::nullopt},
        {"a NaN key ends the run at once", "/cv/note_on", {kNaN, 100}, std::nullopt},
        {"note off, velocity 0", "/cv/note_off", {64}, MidiAsk{0x80, 64, 0, 0}},
        {"note off on channel 3", "/cv/note_off", {64.4f, 3}, MidiAsk{0x80, 64, 0, 2}},
        {"note off without a key", "/cv/note_off", {}, std::nullopt},
        {"controller", "/cv/cc", {64, 127}, MidiAsk{0xB0, 64, 127, 0}},
        {"controller on channel 10", "/cv/cc", {67, 40, 10}, MidiAsk{0xB0, 67, 40, 9}},
        {"controller without a value", "/cv/cc", {64}, std::nullopt},
        {"addresses match whole and case-sensitive", "/cv/Note_On", {60, 100}, std::nullopt},
        {"no prefix match", "/cv/note_on/x", {60, 100}, std::nullopt},
    };
    for (const MidiCase& c : cases) {
        const Ask a = ask(c.address, c.args);
        if (c.expected) {
            // ASSERT ends the test at the first case of the wrong kind, before std::get could
            // throw.
            ASSERT_TRUE(std::holds_alternative<MidiAsk>(a)) << c.what;
            EXPECT_EQ(std::get<MidiAsk>(a), *c.expected) << c.what;
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(a)) << c.what;
        }
    }
}

TEST(OscAsks, LevelsTakeTheFirstArgumentAsSentAndNeedAChannel) {
    struct Case {
        std::vector<Arg> args;
        std::optional<std::pair<std::uint8_t, float>> expected;
    };
    // The level is clamped to -60..12 dB (-80.4 gives -60, 20 gives 12) but not rounded. The
    // channel clamps like a note's, so 40 gives index 15.
    const Case cases[] = {
        {{-80.4f, 2}, std::pair<std::uint8_t, float>{1, -60.0f}},
        {{-6.25f, 1}, std::pair<std::uint8_t, float>{0, -6.25f}},  // not rounded
        {{20, 16}, std::pair<std::uint8_t, float>{15, 12.0f}},
        {{-3, 40}, std::pair<std::uint8_t, float>{15, -3.0f}},
        {{-10}, std::nullopt},           // no channel
        {{"-10", 2}, std::nullopt},      // a text level
        {{kInf, 2}, std::nullopt},       // not finite
        {{-10, "2"}, std::nullopt},      // the channel must be a number
    };
    for (const Case& c : cases) {
        const Ask a = ask("/cv/level", c.args);
        if (c.expected) {
            ASSERT_TRUE(std::holds_alternative<LevelAsk>(a));
            EXPECT_EQ(std::get<LevelAsk>(a).channel, c.expected->first);
            EXPECT_EQ(std::get<LevelAsk>(a).db, c.expected->second);
        } else {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(a));
        }
    }
}

TEST(OscAsks, PresetQuestionsCarryTheirSlotAndSender) {
    // A numeric slot rounds half away from zero: 3.5 gives 4.
    const Ask named = ask("/cv/preset", {"builtin:default", 3.5f});
    ASSERT_TRUE(std::holds_alternative<PresetAsk>(named));
    EXPECT_EQ(std::get<PresetAsk>(named).name, "builtin:default");
    EXPECT_EQ(std::get<PresetAsk>(named).slot, 4);
    EXPECT_EQ(std::get<PresetAsk>(named).from.port(), 4000);

    // An empty name is still accepted. A negative slot, or a text where the slot goes, gives slot
    // 0 even when a number follows.
    EXPECT_EQ(std::get<PresetAsk>(ask("/cv/preset", {""})).slot, 0);
    EXPECT_EQ(std::get<PresetAsk>(ask("/cv/preset", {"x", -2})).slot, 0);
    EXPECT_EQ(std::get<PresetAsk>(ask("/cv/preset", {"x", "y", 5})).slot, 0);
    // The first argument must be the text name; a number first or no argument is ignored.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ask("/cv/preset", {3})));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ask("/cv/preset", {})));

    // /cv/presets carries no name. Its slot clamps to 16, as 40 shows, and defaults to 0 with no
    // number or a text.
    const Ask list = ask("/cv/presets", {40});
    ASSERT_TRUE(std::holds_alternative<PresetAsk>(list));
    EXPECT_FALSE(std::get<PresetAsk>(list).name);
    EXPECT_EQ(std::get<PresetAsk>(list).slot, 16);
    EXPECT_EQ(std::get<PresetAsk>(ask("/cv/presets", {})).slot, 0);
    EXPECT_EQ(std::get<PresetAsk>(ask("/cv/presets", {"x"})).slot, 0);
}

TEST(OscAsks, RenderAsksReadTheirNumberAndRate) {
    struct Case {
        std::vector<Arg> args;
        std::int32_t number;
        std::optional<double> rate;
    };
    // The number rounds half away from zero (2.5 gives 3, -2.5 gives -3) and saturates at the
    // int32 limits, and NaN gives 0. The rate is kept only within 8000..192000 inclusive and
    // otherwise left as none.
    const Case cases[] = {
        {{"a.mid", "a.flac", 2.5f}, 3, std::nullopt},
        {{"a.mid", "a.flac", 1, 48000}, 1, 48000.0},
        {{"a.mid", "a.flac", 1, 44100.5f}, 1, 44100.5},  // the rate is not rounded
        {{"a.mid", "a.flac", 1, 8000}, 1, 8000.0},
        {{"a.mid", "a.flac", 1, 192000}, 1, 192000.0},
        {{"a.mid", "a.flac", 1, 7999.99f}, 1, std::nullopt},
        {{"a.mid", "a.flac", 1, 192000.02f}, 1, std::nullopt},
        {{"a.mid", "a.flac", 1, "48000"}, 1, std::nullopt},
        {{"a.mid", "a.flac", -2.5f}, -3, std::nullopt},
        {{"a.mid", "a.flac", 1e12f}, 2147483647, std::nullopt},
        {{"a.mid", "a.flac", -1e12f}, -2147483647 - 1, std::nullopt},
        {{"a.mid", "a.flac", kNaN, 48000}, 0, 48000.0},
        {{"a.mid", "a.flac", "7"}, 0, std::nullopt},
        {{"a.mid", "a.flac"}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const Ask a = ask("/cv/render", c.args);
        ASSERT_TRUE(std::holds_alternative<RenderAsk>(a));
        const RenderAsk& r = std::get<RenderAsk>(a);
        EXPECT_EQ(r.midi_path, "a.mid");
        EXPECT_EQ(r.output_path, "a.flac");
        EXPECT_EQ(r.number, c.number);
        EXPECT_EQ(r.rate, c.rate);
    }
    // Both paths are needed as texts; a missing or numeric output path makes the message ignored.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ask("/cv/render", {"a.mid"})));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ask("/cv/render", {"a.mid", 2})));
}

TEST(OscAsks, VideoPictureAndPlainAsks) {
    // The video ask keeps every argument as sent, including the other kind, but needs a text
    // first.
    const std::vector<Arg> video_args = {"song.mid", 3, kOther, 1.5f};
    const Ask video = ask("/cv/make_video", video_args);
    ASSERT_TRUE(std::holds_alternative<VideoAsk>(video));
    EXPECT_EQ(std::get<VideoAsk>(video).args, video_args);
    EXPECT_FALSE(std::get<VideoAsk>(video).cancel);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ask("/cv/make_video", {3, "song.mid"})));

    // A cancel drops whatever arguments came with it.
    const Ask cancel = ask("/cv/cancel_video", {"ignored", 1});
    ASSERT_TRUE(std::holds_alternative<VideoAsk>(cancel));
    EXPECT_TRUE(std::get<VideoAsk>(cancel).args.empty());
    EXPECT_TRUE(std::get<VideoAsk>(cancel).cancel);

    const Ask picture = ask("/cv/picture_color", {"/a.png", 7});
    ASSERT_TRUE(std::holds_alternative<PictureAsk>(picture));
    EXPECT_EQ(std::get<PictureAsk>(picture).args.size(), 2u);
    // A picture needs at least one argument. /cv/all_notes_off and /cv/ping ignore theirs, and an
    // unknown address is ignored.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ask("/cv/picture_color", {})));

    EXPECT_TRUE(std::holds_alternative<AllNotesOffAsk>(ask("/cv/all_notes_off", {1, "x"})));
    EXPECT_TRUE(std::holds_alternative<PingAsk>(ask("/cv/ping", {kOther})));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ask("/cv/stop", {})));
}

// The wall clock of 1 January 2026 00:00:00 UTC, and the OSC time tag of an
// instant relative to it.
constexpr std::int64_t kWall = 1'767'225'600;
TimeTag tag_at(double seconds_from_wall) {
    // 2'208'988'800 is the seconds from 1900, the OSC time tag's epoch, to 1970. The whole seconds
    // go in the upper 32 bits and the fraction, scaled by 2^32, in the lower ones: tag_at(0.5) has
    // a lower half of 0x80000000.
    const double osc = static_cast<double>(kWall + 2'208'988'800) + seconds_from_wall;
    const double whole = std::floor(osc);
    return static_cast<TimeTag>(whole) << 32 | static_cast<TimeTag>((osc - whole) * 4294967296.0);
}

TEST(OscDue, TimeTagsAheadOfTheWallClockDelayTheMessage) {
    EXPECT_EQ(due_offset(std::nullopt, kWall, 0), 0.0);
    // The third argument is nanoseconds of the wall clock: 500'000'000 moves now on by 0.5 s, so a
    // tag 2 s ahead is due in 1.5 s.
    EXPECT_NEAR(due_offset(tag_at(2.0), kWall, 0), 2.0, 1e-6);
    EXPECT_NEAR(due_offset(tag_at(2.0), kWall, 500'000'000), 1.5, 1e-6);
    EXPECT_NEAR(due_offset(tag_at(0.05), kWall, 0), 0.05, 1e-6);
    // Up to an hour ahead delays the message (3599.5 s does), while 3600.5 s ahead is sent at
    // once.
    EXPECT_NEAR(due_offset(tag_at(3599.5), kWall, 0), 3599.5, 1e-6);
    // In the past, or more than an hour ahead: at once.
    EXPECT_EQ(due_offset(tag_at(-0.25), kWall, 0), 0.0);
    EXPECT_EQ(due_offset(tag_at(7200), kWall, 0), 0.0);
    EXPECT_EQ(due_offset(tag_at(3600.5), kWall, 0), 0.0);
    // The tags "immediately" lie in 1900.
    EXPECT_EQ(due_offset(TimeTag{1}, kWall, 0), 0.0);
    // A wall clock before 1970 counts as 1970 exactly.
    EXPECT_NEAR(due_offset(TimeTag{2'208'988'810} << 32, -5, 123), 10.0, 1e-9);
}

TEST(OscDue, SampleTimesAddTheDelayAndSaturate) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The due sample is now plus delay plus offset times rate: 1000 + 480 + 2.0 × 48000 = 97480.
    EXPECT_EQ(due_samples(1000, 480, 0.0, 48000), 1480u);
    EXPECT_EQ(due_samples(1000, 480, 2.0, 48000), 1480u + 96000u);
    // 0.00001 s at 48 kHz is 0.48 samples, truncated to 0.
    EXPECT_EQ(due_samples(0, 0, 0.00001, 48000), 0u);  // truncated
    // Each sum that would pass the uint64 maximum stays at the maximum, including a product of
    // 3600 × 1e300.
    EXPECT_EQ(due_samples(kMax - 10, 480, 0.0, 48000), kMax);
    EXPECT_EQ(due_samples(5, 0, 3600, 1e300), kMax);
    EXPECT_EQ(due_samples(kMax - 100, 50, 1.0, 48000), kMax);
}

}  // namespace
