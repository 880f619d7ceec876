/*
 * Checks the plain-text form of the player's state (room index and volume in dB) in both
 * directions. state_text writes a fixed header line followed by room and volume lines, and
 * lite::read_state parses such text back into a Result<State>. A table pins down what the reader
 * accepts, clamps and refuses; a million-sample loop checks that writing then reading returns
 * identical bits; a last test fixes told_of as SipHash13 with zero keys over the text's bytes
 * followed by one 0xFF byte.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/window/state.hpp"
#include "engine/util/random.hpp"
#include "engine/util/siphash.hpp"

using namespace corvalune;
using namespace corvalune::live;

// Room indices map to names as 0 Studio, 1 Dry, 2 Living Room and 3 Concert Hall. The volume is
// written in the shortest form that reads back: -0 keeps its sign, and 1e-7 is spelled out in
// plain decimals with no exponent.
TEST(StateText, ThreeLinesWithTheShortestVolume) {
    EXPECT_EQ(state_text({2, -6.0f}), "Corvalune Player\nroom=Living Room\nvolume=-6\n");
    EXPECT_EQ(state_text({0, 0.0f}), "Corvalune Player\nroom=Studio\nvolume=0\n");
    EXPECT_EQ(state_text({3, 14.0f}), "Corvalune Player\nroom=Concert Hall\nvolume=14\n");
    EXPECT_EQ(state_text({1, -3.5f}), "Corvalune Player\nroom=Dry\nvolume=-3.5\n");
    EXPECT_EQ(state_text({1, 0.1f}), "Corvalune Player\nroom=Dry\nvolume=0.1\n");
    EXPECT_EQ(state_text({1, -0.0f}), "Corvalune Player\nroom=Dry\nvolume=-0\n");
    EXPECT_EQ(state_text({1, 1e-7f}), "Corvalune Player\nroom=Dry\nvolume=0.0000001\n");
}

// Volumes are clamped to -36..14 dB, so 100 and inf read as 14, while -inf and -1e400 read as -36.
// A value of 1e-60 is too small for a float and reads as 0. NaN, an empty value, hex and trailing
// text are refused with the raw value quoted. Fields that are absent keep room 0 and volume 0. The
// header is case-sensitive and must be the first non-blank line, although surrounding whitespace
// is trimmed. For a repeated key the last one wins. Unknown keys and lines without '=' are
// skipped, and "room =" is not the room key.
TEST(StateText, ReadingTable) {
    struct Case {
        std::string text;
        std::size_t room;
        float volume;
        std::string error;  // empty: read
    };
    // The same refusal message is expected for every text that lacks the header.
    const std::string kNotOurs = "this is not Corvalune Player's: the Player keeps only its room and volume";
    const std::vector<Case> cases = {
        {"Corvalune Player", 0, 0.0f, ""},
        {"Corvalune Player\n", 0, 0.0f, ""},
        {"\n  Corvalune Player\r\nroom= Dry\r\nvolume=  -3.5\r\n", 1, -3.5f, ""},
        {"\xC2\xA0\tCorvalune Player\xE3\x80\x80\nroom=Dry\xC2\xA0\n", 1, 0.0f, ""},
        {"corvalune player\nroom=Dry\n", 0, 0.0f, kNotOurs},
        {"room=Dry\nCorvalune Player\n", 0, 0.0f, kNotOurs},
        {"", 0, 0.0f, kNotOurs},
        {" \n\r\n\t\n", 0, 0.0f, kNotOurs},
        {"Corvalune Player\nvolume=100", 0, 14.0f, ""},
        {"Corvalune Player\nvolume=-inf", 0, -36.0f, ""},
        {"Corvalune Player\nvolume=inf", 0, 14.0f, ""},
        {"Corvalune Player\nvolume=+Infinity", 0, 14.0f, ""},
        {"Corvalune Player\nvolume=1e1", 0, 10.0f, ""},
        {"Corvalune Player\nvolume=-1e400", 0, -36.0f, ""},
        {"Corvalune Player\nvolume=1e-60", 0, 0.0f, ""},
        {"Corvalune Player\nvolume=.5", 0, 0.5f, ""},
        {"Corvalune Player\nvolume=-2.", 0, -2.0f, ""},
        {"Corvalune Player\nvolume=NaN", 0, 0.0f, "the volume NaN is no number"},
        {"Corvalune Player\nvolume= nan ", 0, 0.0f, "the volume nan is no number"},
        {"Corvalune Player\nvolume=", 0, 0.0f, "the volume  is no number"},
        {"Corvalune Player\nvolume=0x10", 0, 0.0f, "the volume 0x10 is no number"},
        {"Corvalune Player\nvolume=3 dB", 0, 0.0f, "the volume 3 dB is no number"},
        {"Corvalune Player\nroom=studio", 0, 0.0f, "no room called studio"},
        {"Corvalune Player\nroom=  Hall  ", 0, 0.0f, "no room called Hall"},
        {"Corvalune Player\nroom=Dry\nroom=Concert Hall", 3, 0.0f, ""},
        {"Corvalune Player\ntempo=120\nno equals here\nroom =Dry\nvolume=2", 0, 2.0f, ""},
        {"Corvalune Player\nvolume=1=2", 0, 0.0f, "the volume 1=2 is no number"},
    };
    for (const Case& c : cases) {
        // An error case must fail with exactly its message; any other case must succeed with both
        // fields matching.
        const Result<State> s = lite::read_state(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(s) << c.text;
            EXPECT_EQ(s.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(s) << c.text << ": " << s.error();
        EXPECT_EQ(s->room, c.room) << c.text;
        EXPECT_EQ(s->volume, c.volume) << c.text;
    }
}

// Bits are compared rather than values, so 0 and -0 count as different and a sign lost on the trip
// fails.
TEST(StateText, WriteThenReadGivesTheSameStateForEveryRoomAndAMillionVolumes) {
    SplitMix64 random(26);
    const auto round_trip = [](const State& s) {
        const Result<State> back = lite::read_state(state_text(s));
        return back && back->room == s.room && std::bit_cast<std::uint32_t>(back->volume) ==
                                                   std::bit_cast<std::uint32_t>(s.volume);
    };
    std::size_t failures = 0;
    for (std::size_t room = 0; room < kRooms.size(); ++room) {
        // Fixed edge values come first for every room: both range ends, the float just inside each
        // end, the smallest denormal and the smallest normal.
        for (const float v : {-36.0f, 14.0f, 0.0f, -0.0f, std::nextafter(14.0f, 0.0f), std::nextafter(-36.0f, 0.0f),
                              std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min()}) {
            failures += round_trip({room, v}) ? 0 : 1;
        }
    }
    for (int i = 0; i < 1'000'000; ++i) {
        // Half uniform in dB, half uniform over the float encodings in range.
        float v;
        if (i % 2 == 0) {
            // -36 + 50 * u covers -36 to 14 as u goes from 0 to 1.
            v = static_cast<float>(-36.0 + 50.0 * random.uniform());
        } else {
            do {
                // Random 32-bit patterns are drawn until one lands in range. The negated test also
                // rejects NaN, which fails both comparisons.
                v = std::bit_cast<float>(static_cast<std::uint32_t>(random.next()));
            } while (!(v >= -36.0f && v <= 14.0f));
        }
        // The room is chosen by taking a random value modulo the number of rooms.
        const State s{static_cast<std::size_t>(random.next() % kRooms.size()), v};
        if (!round_trip(s)) {
            ++failures;
            // Only the first four failing texts are reported, which keeps the log short; all
            // failures are still counted.
            if (failures < 5) ADD_FAILURE() << state_text(s);
        }
    }
    EXPECT_EQ(failures, 0u);
}

TEST(StateText, TheFingerprintIsSipHash13OfTheBytesAndOneFF) {
    const std::string a = state_text({2, -6.0f});
    // The fingerprint depends only on the bytes, not on which string object holds them.
    EXPECT_EQ(told_of(a), told_of(std::string(a)));
    EXPECT_NE(told_of(a), told_of(state_text({2, -5.0f})));
    // The closing byte keeps a text apart from the same text with 0xFF added.
    SipHash13 plain(0, 0);
    plain.write(a);
    EXPECT_NE(told_of(a), plain.finish());
    plain.write_u8(0xFF);
    EXPECT_EQ(told_of(a), plain.finish());
    // The empty text hashes one 0xFF byte, while "\xFF" hashes two, so the two fingerprints
    // differ.
    EXPECT_NE(told_of(""), told_of("\xFF"));
}
