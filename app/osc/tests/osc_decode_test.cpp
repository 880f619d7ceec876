// Reading single messages: every type tag, and packets that are short,
// unaligned, badly tagged or not text where text is due.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/osc/codec.hpp"
#include "app/osc/tests/wire.hpp"
#include "app/osc/utf8.hpp"

using namespace corvalune;
using namespace corvalune::osc;
using namespace corvalune::osc::test;
using namespace std::string_literals;

namespace {

// Expected result of a "d" argument too large for a float; its negation stands for one too far
// below.
constexpr float kInf = std::numeric_limits<float>::infinity();
// kMin and kMax are where the cases expect a 64-bit "h" value outside the 32-bit range to be
// clamped, on either side.
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
// The Arg the cases expect for each tag whose value is not kept: blobs, characters, MIDI, colours,
// time tags and the data-less tags.
const Arg kOther{Arg::Other{}};

// Reinterprets a double's bits so that Wire().u64 can write its exact pattern as a "d" argument.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }
// Two's-complement reinterpretation: -7 becomes 0xFFFFFFFFFFFFFFF9, which the "h" case expects
// back as -7.
std::uint64_t wide(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// A message "/t" with the given tags (after the comma) and argument data.
Bytes tagged(std::string_view tags, const Bytes& data) {
    // The comma is added here so that each case lists only its tag letters.
    std::string text = ",";
    text += tags;
    // The address and tag text go through str, which the malformed cases rely on to add the zero
    // byte and padding; the argument data is appended as given.
    return Wire().str("/t").str(text).bytes(data);
}

// One decode case: the tag letters, the argument bytes behind them, and the arguments expected
// out.
struct TagCase {
    const char* tags;
    Bytes data;
    std::vector<Arg> args;
};

// The trailing "i" after each variable-size kind checks that the decoder stepped over exactly that
// kind's bytes; a wrong step would read 9 from the wrong place.
TEST(OscDecode, ReadsEveryTypeTag) {
    // The "h" rows expect clamping, not wrapping: 2147483648 reads as kMax and -2147483649 as
    // kMin. The "d" rows expect narrowing to float: 1e300 and -1e39 become infinities, 1e-50
    // becomes zero, and a double NaN comes out as the quiet float NaN 0x7fc00000, while an "f"
    // signalling NaN keeps its bits. Blob data is padded to four bytes: size 5 takes 5 bytes plus
    // 3 zeros.
    const TagCase cases[] = {
        {"i", Wire().u32(0xfffffffe), {Arg(-2)}},
        {"h", Wire().u64(5), {Arg(5)}},
        {"h", Wire().u64(wide(-7)), {Arg(-7)}},
        {"h", Wire().u64(2147483647), {Arg(kMax)}},
        {"h", Wire().u64(2147483648), {Arg(kMax)}},
        {"h", Wire().u64(wide(std::numeric_limits<std::int64_t>::max())), {Arg(kMax)}},
        {"h", Wire().u64(wide(-2147483648LL)), {Arg(kMin)}},
        {"h", Wire().u64(wide(-2147483649LL)), {Arg(kMin)}},
        {"h", Wire().u64(wide(std::numeric_limits<std::int64_t>::min())), {Arg(kMin)}},
        {"f", Wire().u32(0x3fc00000), {Arg(1.5f)}},
        {"f", Wire().u32(0x7fa00001), {Arg(std::bit_cast<float>(0x7fa00001u))}},
        {"f", Wire().u32(0x80000000), {Arg(-0.0f)}},
        {"d", Wire().u64(bits(0.1)), {Arg(0.1f)}},
        {"d", Wire().u64(bits(1e300)), {Arg(kInf)}},
        {"d", Wire().u64(bits(-1e39)), {Arg(-kInf)}},
        {"d", Wire().u64(bits(1e-50)), {Arg(0.0f)}},
        {"d", Wire().u64(bits(std::numeric_limits<double>::quiet_NaN())), {Arg(std::bit_cast<float>(0x7fc00000u))}},
        {"s", Wire().str("hello"), {Arg("hello")}},
        {"S", Wire().str(""), {Arg("")}},
        {"s", Wire().str("\xc3\xa9t\xc3\xa9"), {Arg("\xc3\xa9t\xc3\xa9")}},
        {"bi", Wire().u32(3).raw("abc").zeros(1).u32(9), {kOther, Arg(9)}},
        {"bi", Wire().u32(4).raw("abcd").u32(9), {kOther, Arg(9)}},
        {"bi", Wire().u32(5).raw("abcde").zeros(3).u32(9), {kOther, Arg(9)}},
        {"bi", Wire().u32(0).u32(9), {kOther, Arg(9)}},
        {"bi", Wire().u32(0xfffffffc).u32(9), {kOther, Arg(9)}},  // negative size counts as 0
        {"ci", Wire().u32(0x41).u32(9), {kOther, Arg(9)}},
        {"mi", Wire().u32(0x00904060).u32(9), {kOther, Arg(9)}},
        {"ri", Wire().u32(0xff000080).u32(9), {kOther, Arg(9)}},
        {"ti", Wire().u64(1).u32(9), {kOther, Arg(9)}},
        {"TFNI[]i", Wire().u32(9), {kOther, kOther, kOther, kOther, kOther, kOther, Arg(9)}},
        // Every kind in one message, so that each advances by its own size.
        {"ihfdsSbcmrtTFNI[]",
         Wire().u32(1).u64(2).u32(0x40400000).u64(bits(4.0)).str("five").str("six").u32(2).raw("xy").zeros(2)
             .u32(8).u32(9).u32(10).u64(11),
         {Arg(1), Arg(2), Arg(3.0f), Arg(4.0f), Arg("five"), Arg("six"), kOther, kOther, kOther, kOther, kOther,
          kOther, kOther, kOther, kOther, kOther, kOther}},
    };
    // Each case is its own datagram, so a failure in one cannot shift another.
    for (const TagCase& c : cases) {
        // Labels any failure with the case's tag letters, since several cases share a tag.
        SCOPED_TRACE(c.tags);
        const std::vector<Message> out = decode(tagged(c.tags, c.data));
        // ASSERT ends the test, rather than reading out[0], when the datagram was dropped.
        ASSERT_EQ(out.size(), 1u);
        // A message decoded outside a bundle carries no time tag, hence std::nullopt.
        EXPECT_EQ(out[0], (Message{std::nullopt, "/t", c.args}));
    }
}

// What comes out of a datagram: nothing, the message without arguments, or
// the message with the arguments given.
enum class Outcome { Dropped, NoArgs, Args };

// args defaults to empty, so NoArgs cases leave it out and are checked against an empty list.
struct Malformed {
    const char* what;
    Bytes datagram;
    Outcome outcome;
    std::vector<Arg> args = {};
};

// The cases show what decoding keeps. A missing zero byte, a missing comma or bad text in the type
// tags still yields the message with no arguments. A bad address, an unknown tag or short argument
// data drops it. Trailing bytes and nonzero padding are ignored. Padding may be missing only at
// the very end of the datagram, as the blob and string rows show.
TEST(OscDecode, MalformedMessagesAreDroppedOrKeptAsTheyCan) {
    const Malformed cases[] = {
        {"empty datagram", {}, Outcome::Dropped},
        {"address without a zero byte", Wire().raw("/cv/ping"), Outcome::Dropped},
        {"address alone with its padding", Wire().str("/cv/ping"), Outcome::NoArgs},
        {"address cut inside its padding", Wire().raw("/cv/ping").zeros(1), Outcome::NoArgs},
        {"empty address", Wire().str("").str(",i").u32(1), Outcome::Dropped},
        {"address without a leading slash", Wire().str("cv/ping"), Outcome::Dropped},
        {"address not UTF-8", Wire().str("/\xff"), Outcome::Dropped},
        {"address an overlong encoding", Wire().str("/\xc0\xaf"), Outcome::Dropped},
        {"short datagram starting like a bundle", Wire().raw("#bun"), Outcome::Dropped},
        {"type tags without their comma", Wire().str("/a").str("i").u32(1), Outcome::NoArgs},
        {"type tags without a zero byte", Wire().str("/a").raw(",iii"), Outcome::NoArgs},
        {"type tags empty", Wire().str("/a").zeros(4).u32(1), Outcome::NoArgs},
        {"type tags not UTF-8", Wire().str("/a").str(",\xff").u32(1), Outcome::NoArgs},
        {"no argument after the comma", Wire().str("/a").str(","), Outcome::NoArgs},
        {"unknown tag after a good one", tagged("ix", Wire().u32(1).u32(2)), Outcome::Dropped},
        {"non-ASCII character as a tag", tagged("\xc3\xa9", Wire().u32(1)), Outcome::Dropped},
        {"integer cut short, data not a multiple of 4", tagged("i", Wire().raw("\x01\x02\x03")), Outcome::Dropped},
        {"integer missing", tagged("ii", Wire().u32(1)), Outcome::Dropped},
        {"64-bit integer cut short", tagged("h", Wire().u32(0).raw("\x01\x02\x03")), Outcome::Dropped},
        {"double cut short", tagged("d", Wire().u32(0)), Outcome::Dropped},
        {"time tag cut short", tagged("t", Wire().u32(0)), Outcome::Dropped},
        {"character cut short", tagged("c", Wire().raw("AB")), Outcome::Dropped},
        {"string without a zero byte", tagged("is", Wire().u32(1).raw("abcd")), Outcome::Dropped},
        {"string missing", tagged("s", {}), Outcome::Dropped},
        {"string not UTF-8", tagged("s", Wire().str("a\xed\xa0\x80")), Outcome::Dropped},  // a surrogate
        {"string ending at its zero byte, padding missing", tagged("s", Wire().raw("abcd").zeros(1)), Outcome::Args,
         {Arg("abcd")}},
        {"blob size field cut short", tagged("b", Wire().raw("\x00\x00")), Outcome::Dropped},
        {"blob data cut short", tagged("b", Wire().u32(8).raw("abcde")), Outcome::Dropped},
        {"blob padding missing at the very end", tagged("b", Wire().u32(3).raw("abc")), Outcome::Args, {kOther}},
        {"blob padding missing before another argument", tagged("bi", Wire().u32(3).raw("abc").u32(1)),
         Outcome::Dropped},
        {"bytes after the last argument", tagged("i", Wire().u32(1).raw("junk")), Outcome::Args, {Arg(1)}},
        {"padding after the address not checked", Wire().raw("/abcde").raw("\0X"s).str(",i").u32(1), Outcome::Args,
         {Arg(1)}},
        {"padding after the tags not checked", Wire().str("/a").raw(",i\0X"s).u32(1), Outcome::Args,
         {Arg(1)}},
        {"data-less tags with the tags' padding cut short", Wire().str("/a").raw(",T\0"s), Outcome::Args, {kOther}},
        {"a tag needing data with the tags' padding cut short", Wire().str("/a").raw(",Ti\0"s), Outcome::Dropped},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Message> out = decode(c.datagram);
        // Dropped means no message at all, so args is not consulted.
        if (c.outcome == Outcome::Dropped) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        // A message read outside a bundle never has a time tag.
        EXPECT_FALSE(out[0].time_tag.has_value());
        // Every kept message starts with a slash, whatever damage came after its address.
        EXPECT_EQ(out[0].address[0], '/');
        // Comparing the whole list catches arguments read only in part; for NoArgs this is the
        // empty default.
        EXPECT_EQ(out[0].args, c.args);
    }
}

// Passes only if reads of 4- and 8-byte fields do not depend on where the buffer starts in memory.
TEST(OscDecode, ReadsFromAnyAlignment) {
    const Bytes datagram = tagged("ihdfs", Wire().u32(1).u64(2).u64(bits(3.0)).u32(0x40800000).str("five"));
    const std::vector<Message> want = {{std::nullopt, "/t", {Arg(1), Arg(2), Arg(3.0f), Arg(4.0f), Arg("five")}}};
    for (std::size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        // Filler bytes shift the datagram to each start offset from 0 to 7, covering every
        // misalignment of both 4- and 8-byte fields.
        Bytes buffer(offset, 0xAA);
        buffer.insert(buffer.end(), datagram.begin(), datagram.end());
        // subspan skips the filler, so the decoder sees only the datagram itself.
        EXPECT_EQ(decode(std::span(buffer).subspan(offset)), want);
    }
}

TEST(OscDecode, EveryShorterPrefixOfAMessageIsHandled) {
    // Cutting a datagram anywhere must give the message whole, the message
    // without arguments, or nothing; never a partial argument list.
    const Bytes full = tagged("isbfh", Wire().u32(1).str("two").u32(2).raw("xy").zeros(2).u32(0x40400000).u64(5));
    // The blob decodes as Other, and the "f" bits 0x40400000 are 3.0.
    const std::vector<Arg> all = {Arg(1), Arg("two"), kOther, Arg(3.0f), Arg(5)};
    // n runs through every length from 0 up to the whole datagram, inclusive.
    for (std::size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        const std::vector<Message> out = decode(std::span(full).first(n));
        // Dropping a prefix is allowed; a message carrying only some of its arguments is not.
        if (out.empty()) continue;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(out[0].args.empty() || out[0].args == all);
    }
    // Without this, a decoder that dropped every prefix and the full datagram too would pass the
    // loop.
    EXPECT_EQ(decode(full).at(0).args, all);
}

// Each valid case sits at the edge of a UTF-8 range; each invalid one lies just past an edge or is
// broken off.
TEST(OscUtf8, AcceptsWellFormedTextOnly) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xc2\x80", true},                         // U+0080
        {"\xdf\xbf", true},                         // U+07FF
        {"\xe0\xa0\x80", true},                     // U+0800
        {"\xed\x9f\xbf", true},                     // U+D7FF
        {"\xee\x80\x80", true},                     // U+E000
        {"\xef\xbf\xbf", true},                     // U+FFFF
        {"\xf0\x90\x80\x80", true},                 // U+10000
        {"\xf4\x8f\xbf\xbf", true},                 // U+10FFFF
        {"\x80", false},                            // lone continuation
        {"\xc0\x80", false},                        // overlong zero
        {"\xc1\xbf", false},                        // overlong
        {"\xe0\x9f\xbf", false},                    // overlong three bytes
        {"\xed\xa0\x80", false},                    // surrogate U+D800
        {"\xed\xbf\xbf", false},                    // surrogate U+DFFF
        {"\xf0\x8f\xbf\xbf", false},                // overlong four bytes
        {"\xf4\x90\x80\x80", false},                // above U+10FFFF
        {"\xf5\x80\x80\x80", false},                // no such lead byte
        {"\xff", false},
        {"\xc3", false},                            // cut short at the end
        {"\xe2\x82", false},
        {"\xe2\x82x", false},                       // bad continuation
        {"a\xf0\x9f\x8e", false},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the raw bytes so that the trace stays readable.
        SCOPED_TRACE(testing::PrintToString(c.text));
        // valid_utf8 takes bytes, so the char data is viewed as uint8_t without copying.
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.text.data());
        EXPECT_EQ(valid_utf8(std::span(p, c.text.size())), c.valid);
    }
}

}  // namespace
