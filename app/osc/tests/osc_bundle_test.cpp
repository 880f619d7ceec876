// Reading bundles: their time tags, their elements and how deep they nest.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/osc/codec.hpp"
#include "app/osc/tests/wire.hpp"

using namespace corvalune;
using namespace corvalune::osc;
using namespace corvalune::osc::test;

namespace {

Bytes note(std::int32_t key) { return encoded("/cv/note_on", {Arg(key), Arg(100)}); }

Message note_message(std::int32_t key, std::optional<TimeTag> tag) {
    return {tag, "/cv/note_on", {Arg(key), Arg(100)}};
}

TEST(OscBundle, MessagesComeOutInWireOrderWithTheBundlesTag) {
    const Bytes datagram = bundle(0x1234567800000000).element(note(60)).element(note(64)).element(note(67));
    const std::vector<Message> want = {note_message(60, 0x1234567800000000), note_message(64, 0x1234567800000000),
                                       note_message(67, 0x1234567800000000)};
    EXPECT_EQ(decode(datagram), want);
}

TEST(OscBundle, TimeTagsNeverMoveEarlierThanTheBundleAround) {
    // An outer bundle with tag t holding a message and an inner bundle with
    // tag u holding a message.
    const struct {
        TimeTag outer, inner;
        std::optional<TimeTag> outer_message, inner_message;
    } cases[] = {
        {0, 0, std::nullopt, std::nullopt},  // 0 and 1 mean immediately
        {1, 1, std::nullopt, std::nullopt},
        {0, 1, std::nullopt, std::nullopt},
        {100, 1, 100, 100},  // immediately inside a timed bundle keeps its time
        {100, 0, 100, 100},
        {100, 200, 100, 200},
        {200, 100, 200, 200},  // an earlier inner tag does not pull the inner notes forward
        {200, 200, 200, 200},
        {0, 300, std::nullopt, 300},
        {1, 2, std::nullopt, 2},
        {~TimeTag{0}, 5, ~TimeTag{0}, ~TimeTag{0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "outer " << c.outer << ", inner " << c.inner);
        const Bytes inner = bundle(c.inner).element(note(2));
        const Bytes datagram = bundle(c.outer).element(note(1)).element(inner);
        const std::vector<Message> want = {note_message(1, c.outer_message), note_message(2, c.inner_message)};
        EXPECT_EQ(decode(datagram), want);
    }
}

TEST(OscBundle, TheHandedDownTagIsKeptWhenTheBundleSaysImmediately) {
    // What the listener never does itself, but the recursion relies on.
    std::vector<Message> out;
    element(bundle(1).element(note(1)).done(), TimeTag{77}, out, 3);
    element(bundle(50).element(note(2)).done(), TimeTag{77}, out, 3);
    element(bundle(90).element(note(3)).done(), TimeTag{77}, out, 3);
    element(note(4), TimeTag{77}, out, 3);
    const std::vector<Message> want = {note_message(1, 77), note_message(2, 77), note_message(3, 90),
                                       note_message(4, 77)};
    EXPECT_EQ(out, want);
}

// Bundles nested `levels` deep, the innermost holding note `levels`; the
// bundle at level k (the outermost is level 1) also holds note k - 1 before
// the deeper bundle and note 100 + k - 1 after it.
Bytes nested(int levels) {
    Bytes inner = note(levels);
    for (int level = levels; level >= 1; --level) {
        inner = bundle(0).element(note(level - 1)).element(inner).element(note(100 + level - 1));
    }
    return inner;
}

std::vector<std::int32_t> keys_of(const std::vector<Message>& messages) {
    std::vector<std::int32_t> keys;
    for (const Message& m : messages) keys.push_back(*m.args.at(0).if_int());
    return keys;
}

TEST(OscBundle, EightLevelsOpenAndANinthIsSkippedWhole) {
    EXPECT_EQ(keys_of(decode(nested(8))),
              (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 107, 106, 105, 104, 103, 102, 101, 100}));
    // One more level: the ninth bundle goes with all three notes in it; the
    // notes beside it inside the eighth are kept.
    EXPECT_EQ(keys_of(decode(nested(9))),
              (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 107, 106, 105, 104, 103, 102, 101, 100}));
}

TEST(OscBundle, DeepNestingDoesNotRecurseWithoutBound) {
    // A datagram of nothing but bundle headers, each one the only element of
    // the one before: 4000 levels in 80 kB. The decoder stops opening them
    // at the limit, so this returns at once with nothing.
    Bytes datagram;
    for (int level = 0; level < 4000; ++level) datagram = bundle(2).element(datagram);
    EXPECT_TRUE(decode(datagram).empty());
}

struct ElementCase {
    const char* what;
    Bytes datagram;
    std::vector<std::int32_t> keys;  // of the notes decoded, in order
};

TEST(OscBundle, ElementsThatDoNotFitEndTheBundle) {
    const Bytes one = note(1);
    const ElementCase cases[] = {
        {"header alone", bundle(0), {}},
        {"header without its time tag", Wire().str("#bundle").u32(0), {}},
        {"header with one byte short of its time tag", Wire().str("#bundle").raw("\1\2\3\4\5\6\7"), {}},
        {"the second element runs past the end", bundle(0).element(one).u32(100).bytes(note(2)), {1}},
        {"the second element runs one byte past the end",
         bundle(0).element(one).u32(static_cast<std::uint32_t>(note(2).size() + 1)).bytes(note(2)), {1}},
        {"a later size field cut short", bundle(0).element(one).raw("\0\0"), {1}},
        {"zero-sized elements yield nothing", bundle(0).u32(0).element(one).u32(0).u32(0).element(note(2)), {1, 2}},
        {"a negative size counts as 0", bundle(0).u32(0xffffffff).element(one).u32(0x80000000).element(note(2)),
         {1, 2}},
        {"sizes need not be multiples of 4: trailing bytes of an element are its own",
         bundle(0).u32(static_cast<std::uint32_t>(one.size() + 3)).bytes(one).raw("xyz").element(note(2)), {1, 2}},
        {"a garbage element is skipped, later ones kept", bundle(0).element(Wire().raw("garbage!")).element(one),
         {1}},
        {"a bundle's end bounds its inner bundle",
         bundle(0).element(bundle(0).element(one).u32(40).raw("cut")).element(note(2)), {1, 2}},
        {"a message inside an element of the wrong size is cut with it",
         bundle(0).u32(static_cast<std::uint32_t>(one.size() - 4)).bytes(one), {}},
    };
    for (const ElementCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::int32_t> keys;
        for (const Message& m : decode(c.datagram)) {
            ASSERT_EQ(m.address, "/cv/note_on");
            ASSERT_EQ(m.args.size(), 2u);
            keys.push_back(*m.args[0].if_int());
        }
        EXPECT_EQ(keys, c.keys);
    }
}

}  // namespace
