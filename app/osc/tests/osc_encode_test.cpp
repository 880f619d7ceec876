// The encoder against byte fixtures written out by hand, its refusals, and
// what the decoder makes of what it writes.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/osc/codec.hpp"
#include "app/osc/tests/wire.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using namespace corvalune::osc;
using namespace corvalune::osc::test;
using namespace std::string_literals;

namespace {

// bytes is the expected datagram in hexadecimal, grouped by four-byte words to read against OSC's
// alignment.
struct Fixture {
    const char* what;
    std::string address;
    std::vector<Arg> args;
    const char* bytes;  // hexadecimal
};

// Each fixture is a worked layout: "/cv/stop" is 8 bytes, so its terminator takes a whole extra
// word of zeros, while "/x" shares its word with two zeros.
TEST(OscEncode, WritesTheFixtures) {
    const Arg::Other other;
    // Other arguments are skipped entirely, with no tag letter and no data, as the rows with Other
    // show. The last row shows an empty address encoded as four zero bytes, with no check for the
    // slash.
    const Fixture fixtures[] = {
        {"the stop datagram: address, its four zero bytes, a lone comma", "/cv/stop", {},
         "2f63762f 73746f70 00000000 2c000000"},
        {"a four-byte address gets four zero bytes; one tag gets two", "/abc", {Arg(1)},
         "2f616263 00000000 2c690000 00000001"},
        {"the ping answer", "/cv/pong", {Arg(7), Arg("Corvalune Player"), Arg(-1), Arg(1.0f)},
         "2f63762f 706f6e67 00000000 2c697369 66000000 00000007"
         "436f7276 616c756e 6520506c 61796572 00000000 ffffffff 3f800000"},
        {"only Other arguments: no tags and no data", "/x", {Arg(other), Arg(other)}, "2f780000 2c000000"},
        {"Other between others leaves no trace", "/x", {Arg(2), Arg(other), Arg("abc")},
         "2f780000 2c697300 00000002 61626300"},
        {"texts of 0 to 4 bytes", "/s", {Arg(""), Arg("a"), Arg("ab"), Arg("abc"), Arg("abcd")},
         "2f730000 2c737373 73730000 00000000 61000000 61620000 61626300 61626364 00000000"},
        {"integers at the ends of the range", "/i",
         {Arg(std::numeric_limits<std::int32_t>::min()), Arg(std::numeric_limits<std::int32_t>::max())},
         "2f690000 2c696900 80000000 7fffffff"},
        {"floats bit for bit: negative zero, infinity, a signalling NaN with a payload", "/f",
         {Arg(-0.0f), Arg(-std::numeric_limits<float>::infinity()), Arg(std::bit_cast<float>(0x7fa00001u))},
         "2f660000 2c666666 00000000 80000000 ff800000 7fa00001"},
        {"three tags fill their field with one zero byte", "/t", {Arg(1), Arg(2), Arg(3)},
         "2f740000 2c696969 00000000 00000001 00000002 00000003"},
        {"UTF-8 text goes as its bytes", "/cv/preset_error", {Arg("\xc3\xa9t\xc3\xa9")},
         "2f63762f 70726573 65745f65 72726f72 00000000 2c730000 c3a974c3 a9000000"},
        {"the address is written as given, without a leading slash or empty", "", {Arg(5)},
         "00000000 2c690000 00000005"},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.what);
        const Bytes bytes = encoded(f.address, f.args);
        EXPECT_EQ(bytes, hex(f.bytes));
        // Every OSC field is padded to four bytes, so each whole datagram must be too.
        EXPECT_EQ(bytes.size() % 4, 0u);
    }
}

TEST(OscEncode, RefusesZeroBytesInsideTexts) {
    // The receiver would end the field at the zero and read what follows as
    // tags or arguments: "/a\0b" would arrive as "/a" with "b" taken for its
    // type tags.
    const Result<Bytes> in_address = encode("/a\0b"s, {Arg(1)});
    ASSERT_FALSE(in_address.ok());
    EXPECT_EQ(in_address.error(),
              "The OSC address holds a zero byte, which would end it early; the message was not encoded.");

    // Arguments are counted from 1 in the error: "one\0two" is the second.
    const Result<Bytes> in_text = encode("/cv/preset_error", {Arg("name"), Arg("one\0two"s)});
    ASSERT_FALSE(in_text.ok());
    EXPECT_EQ(in_text.error(),
              "Argument 2 of the OSC message to \"/cv/preset_error\" is a text holding a zero byte, which would "
              "end it early; the message was not encoded.");

    // A zero byte alone or at the end is refused too, not only one with text after it.
    EXPECT_FALSE(encode("/x", {Arg("\0"s)}).ok());
    EXPECT_FALSE(encode("/x", {Arg("abc\0"s)}).ok());
}

// Random messages of every encodable shape read back as they were written,
// less their Other arguments and with no time tag.
TEST(OscEncode, DecoderReadsBackWhatItWrites) {
    // A fixed seed makes every round repeat exactly, so a failing round number can be reproduced.
    SplitMix64 rng(0x05C);
    // Builds random UTF-8 text from one- to four-byte characters, none of them zero; with slash
    // set it starts with "/" for an address.
    const auto text = [&](std::size_t max_length, bool slash) {
        std::string s = slash ? "/" : "";
        // The length is drawn from 0 to max_length, but a multi-byte character can overshoot it:
        // the loop stops only once the size reaches it, so a text may end up to 3 bytes longer.
        const std::size_t length = rng.next() % (max_length + 1);
        while (s.size() < length) {
            switch (rng.next() % 4) {
                case 0: s += static_cast<char>(1 + rng.next() % 127); break;  // any ASCII but zero
                case 1: s += "\xc3\xa9"; break;
                case 2: s += "\xe2\x82\xac"; break;
                case 3: s += "\xf0\x9f\x8e\xb9"; break;
            }
        }
        return s;
    };
    for (int round = 0; round < 2000; ++round) {
        // m is what the decoder should give back, and it has no time tag.
        Message m{std::nullopt, text(40, true), {}};
        std::vector<Arg> written;
        // 0 to 8 arguments, so an empty argument list is tested too.
        const std::size_t count = rng.next() % 9;
        for (std::size_t i = 0; i < count; ++i) {
            switch (rng.next() % 4) {
                // The 64-bit draw is narrowed to its low 32 bits, which covers negative values.
                case 0: written.emplace_back(static_cast<std::int32_t>(rng.next())); break;
                // Any 32-bit pattern, so NaNs, infinities and denormals are among the floats read
                // back.
                case 1: written.emplace_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng.next()))); break;
                case 2: written.emplace_back(text(13, false)); break;
                // Other leaves no trace in the encoding, so it goes into written only; continue
                // skips adding it to the expected message.
                case 3: written.emplace_back(Arg::Other{}); continue;
            }
            m.args.push_back(written.back());
        }
        const Bytes bytes = encoded(m.address, written);
        ASSERT_EQ(bytes.size() % 4, 0u);
        const std::vector<Message> back = decode(bytes);
        // The round number goes into the message so that a failure can be found again with the
        // same seed.
        ASSERT_EQ(back.size(), 1u) << "round " << round;
        ASSERT_EQ(back[0], m) << "round " << round;
    }
}

}  // namespace
