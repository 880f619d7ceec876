/*
 * Tests the index move on MP4 files built in memory with the box helpers, checking results by
 * reading box types, size fields and table entries back at known offsets. The local readers parse
 * big-endian fields the way the files store them, and move_error turns a result into "moved" or
 * its error sentence so that refusals compare as plain strings. The cases cover both table widths,
 * files already in order, offsets at the 32-bit limit, edit lists, size fields 0 and 1, damaged
 * sizes and counts, deep nesting, and the file-to-file form with its error sentences.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "app/video/encode/mp4.hpp"
#include "app/video/encode/tests/boxes.hpp"

using namespace corvalune;
using namespace corvalune::video;

namespace {

using namespace corvalune::video::boxes;

// Big-endian. The first byte is widened before its shift of 24 so that a byte of 128 or more never
// reaches the sign bit of an int; the three lower bytes fit in an int as promoted.
std::uint64_t get32(const Bytes& b, std::size_t at) {
    return (std::uint64_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}
std::uint64_t get64(const Bytes& b, std::size_t at) { return (get32(b, at) << 32) | get32(b, at + 4); }

// Steps over top-level boxes by their 32-bit size fields. A type is recorded before its size is
// checked, and the walk stops at any size below 8: 0 would never advance, and 1 means a 64-bit
// size this reader does not follow.
std::vector<std::string> top_types(const Bytes& file) {
    std::vector<std::string> types;
    for (std::size_t pos = 0; pos + 8 <= file.size();) {
        types.emplace_back(reinterpret_cast<const char*>(&file[pos + 4]), 4);
        const std::uint64_t size = get32(file, pos);
        if (size < 8) break;
        pos += size;
    }
    return types;
}

// Offset of the first box of that type, found as the first place its four characters occur; minus
// 4 gives the start of the size field. Starting at 4 keeps that subtraction from going below zero.
// Gives npos when the type is absent.
std::size_t find(const Bytes& file, const char* type) {
    for (std::size_t i = 4; i + 4 <= file.size(); ++i)
        if (std::memcmp(&file[i], type, 4) == 0) return i - 4;
    return std::string::npos;
}

std::string move_error(const Bytes& file) {
    const Result<Bytes> r = mp4::index_first(file);
    return r.ok() ? "moved" : r.error();
}

}  // namespace

// kFtyp is 16 bytes, so first is 24, the first byte after the 8-byte mdat header, and second is
// 124; after the move each should rise by exactly moov.size().
TEST(IndexMove, IndexAfterMediaMovesInFrontAndOffsetsFollowTheBytes) {
    // Chunks at the start and in the middle of the media data.
    const std::uint64_t first = kFtyp.size() + 8, second = first + 100;
    for (const char* type : {"stco", "co64"}) {
        const Bytes moov = index_with(offsets(type, {first, second}));
        const Bytes file = cat({kFtyp, media(300), moov});
        const Result<Bytes> r = mp4::index_first(file);
        ASSERT_TRUE(r.ok()) << r.error();
        const Bytes& out = *r;
        EXPECT_EQ(top_types(out), (std::vector<std::string>{"ftyp", "moov", "mdat"})) << type;
        ASSERT_EQ(out.size(), file.size());
        const std::size_t table = find(out, type);
        const bool wide = std::strcmp(type, "co64") == 0;
        // Entries start 16 bytes into a table: 8 of header, 4 of version and flags, 4 of count.
        const auto entry = [&](int i) { return wide ? get64(out, table + 16 + 8 * i) : get32(out, table + 16 + 4 * i); };
        EXPECT_EQ(entry(0), first + moov.size()) << type;
        EXPECT_EQ(entry(1), second + moov.size()) << type;
        // The offsets reach the same media bytes as before.
        EXPECT_EQ(out[entry(0)], file[first]) << type;
        EXPECT_EQ(out[entry(1) + 5], file[second + 5]) << type;
        // Nothing but the table entries changed in the index.
        const std::size_t entries = table - kFtyp.size() + 16;
        for (std::size_t i = 0; i < moov.size(); ++i) {
            if (i >= entries && i < entries + 2 * (wide ? 8 : 4)) continue;
            EXPECT_EQ(out[kFtyp.size() + i], moov[i]) << type << " byte " << i;
        }
    }
}

TEST(IndexMove, IndexAlreadyFirstIsCopiedUnchanged) {
    // The stco entry of 900 points nowhere real; with the index already first nothing is shifted,
    // so even that stays as it was.
    const Bytes file = cat({kFtyp, index_with(offsets("stco", {900})), media(50), box("free", Bytes(3, 9))});
    const Result<Bytes> r = mp4::index_first(file);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, file);
}

TEST(IndexMove, OffsetsNearTheLimits) {
    // A 1,000-byte index: filler inside makes up the size.
    const auto sized = [](const Bytes& table) {
        Bytes moov = index_with(table);
        const std::size_t pad = 1000 - moov.size() - 8;
        return index_with(table, box("free", Bytes(pad, 0)));
    };
    // 4294967000 + 1000 = 4294968000, above 4294967295, the largest 32-bit entry.
    const Bytes narrow = sized(offsets("stco", {4294967000u}));
    ASSERT_EQ(narrow.size(), 1000u);
    EXPECT_EQ(move_error(cat({kFtyp, media(10), narrow})), "the video is too large for its index");
    // The highest offset that still fits moves.
    EXPECT_EQ(move_error(cat({kFtyp, media(10), sized(offsets("stco", {4294967295u - 1000}))})), "moved");

    // The same offset in a 64-bit table simply becomes 4294968000.
    const Bytes wide = sized(offsets("co64", {4294967000u}));
    const Result<Bytes> r = mp4::index_first(cat({kFtyp, media(10), wide}));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(get64(*r, find(*r, "co64") + 16), 4294968000u);
}

TEST(IndexMove, RefusesEditListsAndMissingBoxes) {
    const Bytes table = offsets("stco", {16});
    // An edit list is found both as edts inside a track and as a lone elst inside the sample
    // tables.
    EXPECT_EQ(move_error(cat({kFtyp, media(10), index_with(table, box("edts", box("elst", Bytes(8, 0))))})),
              "the video has an edit list");
    EXPECT_EQ(move_error(cat({kFtyp, media(10), index_with(cat({table, box("elst", Bytes(8, 0))}))})),
              "the video has an edit list");
    // Also when the index is already first.
    EXPECT_EQ(move_error(cat({index_with(table, box("edts", {})), media(10)})), "the video has an edit list");

    // An index but no mdat gives a different error from no index at all; empty input and 7 bytes,
    // too short for any box header, both count as no index.
    EXPECT_EQ(move_error(cat({kFtyp, media(10)})), "no index in the video");
    EXPECT_EQ(move_error(cat({kFtyp, index_with(table)})), "no pictures in the video");
    EXPECT_EQ(move_error({}), "no index in the video");
    EXPECT_EQ(move_error(Bytes(7, 0)), "no index in the video");
}

TEST(IndexMove, TopLevelSizeFields) {
    // The entry points at the first media byte when mdat follows ftyp directly.
    const Bytes moov = index_with(offsets("stco", {kFtyp.size() + 8}));

    // Size 0: the last box runs to the end of the file.
    const Bytes open_media = cat({kFtyp, moov, box("mdat", Bytes(40, 5), 0)});
    const Result<Bytes> kept = mp4::index_first(open_media);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(*kept, open_media);

    // An index of size 0 at the end moves in front with its true size, so
    // that it no longer swallows the media data.
    const Result<Bytes> sized = mp4::index_first(cat({kFtyp, media(40), box("moov", Bytes(moov.begin() + 8, moov.end()), 0)}));
    ASSERT_TRUE(sized.ok()) << sized.error();
    EXPECT_EQ(get32(*sized, kFtyp.size()), moov.size());
    EXPECT_EQ(top_types(*sized), (std::vector<std::string>{"ftyp", "moov", "mdat"}));
    EXPECT_EQ(get32(*sized, find(*sized, "stco") + 16), kFtyp.size() + 8 + moov.size());

    // Size 1: a 64-bit size follows, for the media data and for the index.
    const Bytes body(moov.begin() + 8, moov.end());
    // A 64-bit header is 16 bytes, so the shift is moov64.size(), eight more than the 32-bit index
    // would give.
    const Bytes moov64 = box64("moov", body);
    const Result<Bytes> wide = mp4::index_first(cat({kFtyp, box64("mdat", Bytes(40, 5)), moov64}));
    ASSERT_TRUE(wide.ok()) << wide.error();
    EXPECT_EQ(get32(*wide, find(*wide, "stco") + 16), kFtyp.size() + 8 + moov64.size());
    EXPECT_EQ(find(*wide, "moov"), kFtyp.size());

    // Bytes after the last box, too few for a box header, are not copied.
    const Bytes tail = cat({kFtyp, moov, media(10), Bytes(7, 1)});
    const Result<Bytes> cut = mp4::index_first(tail);
    ASSERT_TRUE(cut.ok()) << cut.error();
    // Only the 7 trailing bytes are dropped; everything else is copied.
    EXPECT_EQ(cut->size(), tail.size() - 7);
}

TEST(IndexMove, DamagedFilesAreRefused) {
    const Bytes table = offsets("stco", {16});
    const Bytes good = index_with(table);
    struct Case {
        const char* name;
        Bytes file;
        const char* error;
    };
    std::vector<Case> cases = {
        {"size field 4", cat({box("ftyp", Bytes(8, 0), 4), media(10), good}), "a damaged box"},
        {"past the end", cat({kFtyp, media(10), box("moov", Bytes(good.begin() + 8, good.end()), good.size() + 1)}),
         "a damaged box"},
        {"64-bit size cut short", cat({kFtyp, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}}), "a damaged box"},
        {"64-bit size below its header", cat({kFtyp, [] {
                                                  Bytes b = box64("mdat", Bytes(8, 0));
                                                  // The 64-bit size now claims 12 bytes, fewer than
                                                  // its own 16-byte header.
                                                  b[15] = 12;
                                                  return b;
                                              }(),
                                              good}),
         "a damaged box"},
        {"count beyond the table", cat({kFtyp, media(10), index_with(offsets("stco", {16, 32}, 3))}),
         "a damaged index"},
        {"wide count beyond the table", cat({kFtyp, media(10), index_with(offsets("co64", {16}, 0x20000001))}),
         "a damaged index"},
        {"child past its parent", cat({kFtyp, media(10), box("moov", box("trak", Bytes(4, 0), 40))}),
         "a damaged index"},
        {"child size below 8", cat({kFtyp, media(10), box("moov", box("free", Bytes(4, 0), 3))}), "a damaged index"},
        // A table too short to hold its own count, last in the index: the
        // count would lie past the end of the index.
        {"table without a count", cat({kFtyp, media(10), box("moov", cat({box("mvhd", Bytes(8, 0)), box("stco", Bytes(4, 0))}))}),
         "a damaged index"},
        {"table without a count in a track",
         cat({kFtyp, media(10), box("moov", box("trak", box("mdia", box("minf", box("stbl", box("co64", {}))))))}),
         "a damaged index"},
    };
    for (const Case& c : cases) EXPECT_EQ(move_error(c.file), c.error) << c.name;
}

TEST(IndexMove, NestingDepthIsCapped) {
    // Builds depth + 1 nested trak headers, each sized to cover the headers below it plus the
    // table, then renames the outermost to moov so the table ends up depth levels below the index.
    const auto nested = [](std::uint64_t depth) {
        const Bytes inner = offsets("stco", {16});
        Bytes moov;
        for (std::uint64_t i = 0; i <= depth; ++i) {
            put32(moov, inner.size() + 8 * (depth + 1 - i));
            moov.insert(moov.end(), {'t', 'r', 'a', 'k'});
        }
        std::memcpy(&moov[4], "moov", 4);
        moov.insert(moov.end(), inner.begin(), inner.end());
        return cat({kFtyp, media(10), moov});
    };
    EXPECT_EQ(move_error(nested(8)), "moved");
    // Very deep nesting is refused as a damaged index instead of being walked to the bottom.
    EXPECT_EQ(move_error(nested(100000)), "a damaged index");
}

TEST(IndexMove, BetweenFiles) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corvalune_mp4_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [](const std::filesystem::path& p, const Bytes& b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    };
    const auto read = [](const std::filesystem::path& p) {
        std::ifstream f(p, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    // Media data larger than the copy buffer, in several pieces.
    const Bytes file = cat({kFtyp, media(50000), index_with(offsets("stco", {kFtyp.size() + 8, 30000}))});
    write(dir / "work.mp4.part", file);
    // A stale destination exists beforehand, to show it is replaced rather than appended to.
    write(dir / "moved.mp4.part2", Bytes(5, 0));  // replaced

    ASSERT_TRUE(mp4::index_first(dir / "work.mp4.part", dir / "moved.mp4.part2"));
    // The file form must give the same bytes as the in-memory form, and the source must be left
    // untouched.
    EXPECT_EQ(read(dir / "moved.mp4.part2"), *mp4::index_first(file));
    EXPECT_EQ(read(dir / "work.mp4.part"), file);

    // A refused file leaves no destination behind.
    write(dir / "bad.mp4.part", cat({kFtyp, media(10)}));
    const Status refused = mp4::index_first(dir / "bad.mp4.part", dir / "bad.mp4.part2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no index in the video");
    // After a refusal no destination file exists at all.
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.mp4.part2"));

    const Status missing = mp4::index_first(dir / "none.mp4.part", dir / "none.mp4.part2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "the video could not be opened: No such file or directory");
    // Opening the source and making the destination fail with different sentences, each ending in
    // the system's reason.
    const Status nowhere = mp4::index_first(dir / "work.mp4.part", dir / "no folder" / "x.mp4.part2");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "the finished video could not be made: No such file or directory");
    std::filesystem::remove_all(dir);
}
