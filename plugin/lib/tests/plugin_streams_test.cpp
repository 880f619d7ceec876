// State texts through host streams that read and write in pieces, report
// too much, fail, or never end.
#include <gtest/gtest.h>

#include <string>

#include "plugin/lib/streams.hpp"
#include "plugin/testing/host_objects.hpp"

using namespace corvalune::plugin;
using corvalune::testing::MemoryStream;

namespace {

const std::string kState = "Corvalune Player\nroom=Living Room\nvolume=-6\n";

TEST(PluginStreams, ReadsEverythingInPieces) {
    struct Case {
        const char* what;
        std::string bytes;
        int piece;
    };
    const Case cases[] = {
        {"at once", kState, 1 << 30},
        {"a byte at a time", kState, 1},
        {"short reads", kState, 7},
        {"nothing", "", 1 << 30},
        {"exactly the longest", std::string(kLongestState, 'a'), 1 << 30},
        {"the longest a byte at a time", std::string(kLongestState, 'b'), 4096},
    };
    for (const Case& c : cases) {
        MemoryStream stream(c.bytes);
        stream.piece = c.piece;
        const auto read = read_all(stream);
        ASSERT_TRUE(read.has_value()) << c.what;
        EXPECT_EQ(*read, c.bytes) << c.what;
    }
}

TEST(PluginStreams, AReadThatFailsEndsTheText) {
    MemoryStream stream(kState);
    stream.piece = 10;
    stream.fail_read_at = 3;
    EXPECT_EQ(read_all(stream), kState.substr(0, 20));
}

TEST(PluginStreams, ACountBeyondWhatWasAskedIsNotTrusted) {
    // Every read reports a mebibyte more than it gave: each count is taken
    // as the 4096 bytes asked for, never more than the buffer holds.
    MemoryStream stream(std::string(10000, 'c'));
    stream.overstate = 1 << 20;
    const auto read = read_all(stream);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), 3u * 4096u);
    EXPECT_EQ(read->substr(0, 10000), std::string(10000, 'c'));
}

TEST(PluginStreams, TooLongOrEndlessStreamsAreRefused) {
    MemoryStream longer(std::string(kLongestState + 1, 'a'));
    EXPECT_FALSE(read_all(longer).has_value());

    MemoryStream endless;
    endless.endless = true;
    EXPECT_FALSE(read_all(endless).has_value());
    EXPECT_LE(endless.reads, static_cast<int>(kLongestState / 4096) + 1);
}

TEST(PluginStreams, WritesGoOnFromWhereTheLastStopped) {
    for (const int piece : {1 << 30, 1, 5, 4096}) {
        MemoryStream stream;
        stream.piece = piece;
        EXPECT_TRUE(write_all(stream, kState)) << piece;
        EXPECT_EQ(stream.written, kState) << piece;
    }
    MemoryStream empty;
    EXPECT_TRUE(write_all(empty, ""));
    EXPECT_EQ(empty.writes, 0);
}

TEST(PluginStreams, AWriteThatFailsOrTakesNothingFailsTheText) {
    MemoryStream failing;
    failing.piece = 8;
    failing.fail_write_at = 2;
    EXPECT_FALSE(write_all(failing, kState));
    EXPECT_EQ(failing.writes, 2);

    MemoryStream stuck;
    stuck.piece = 8;
    stuck.zero_write_at = 3;
    EXPECT_FALSE(write_all(stuck, kState));
    EXPECT_EQ(stuck.writes, 3);
}

TEST(PluginStreams, AWriteReportingTooMuchEndsTheText) {
    // The stream took 5 bytes but claims 1005: the text counts as written,
    // and nothing past its end is read.
    MemoryStream stream;
    stream.piece = 5;
    stream.overstate = 1000;
    EXPECT_TRUE(write_all(stream, kState));
    EXPECT_EQ(stream.writes, 1);
}

}  // namespace
