/*
 * Tests the FLAC writer by writing streams into a scratch folder and decoding them again with
 * libFLAC. test_signal builds a reproducible render with clipped, half-step, NaN and full-scale
 * samples planted in both channels. expected converts it with the same to_integer the writer uses,
 * so the decoded samples must match exactly. The tests cover block layout and STREAMINFO, the
 * shorter channel, an empty render, byte-for-byte identity across splits of FlacStream::add, and
 * the error messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/files/flac.hpp"
#include "app/files/samples.hpp"
#include "app/files/tests/flac_decode.hpp"
#include "engine/util/random.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::app;

namespace {

namespace fs = std::filesystem;

using test_support::decode_flac;

using FlacWriter = corvalune::test_support::ScratchFolder;

// A test signal that exercises the conversion's corners as well as noise.
Rendered test_signal(std::size_t frames, std::uint32_t rate) {
    Rendered r;
    r.sample_rate = rate;
    // Seeded by the frame count, so each length gives the same noise on every run.
    SplitMix64 random(frames);
    for (std::size_t k = 0; k < frames; ++k) {
        const double t = static_cast<double>(k) / rate;
        r.left.push_back(static_cast<float>(0.7 * std::sin(2 * M_PI * 440.0 * t) + 0.05 * (random.uniform() - 0.5)));
        r.right.push_back(static_cast<float>(1.2 * (random.uniform() - 0.5)));
    }
    // Values beyond ±1 test the clamp, and ±0.5 tests rounding a half away from zero (0.5 × 32767
    // = 16383.5 becomes 16384). NaN tests the zero result and ±1 tests full scale. Left takes
    // these at frames 0, 3, 6 and so on, right at 1, 6, 11 and so on.
    const float specials[] = {1.5f, -1.5f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f};
    for (std::size_t i = 0; i < std::size(specials) && i < frames; ++i) {
        r.left[i * 3 % frames] = specials[i];
        r.right[(i * 5 + 1) % frames] = specials[i];
    }
    return r;
}

std::vector<std::int32_t> expected(const Rendered& r, int bits) {
    std::vector<std::int32_t> out;
    const std::size_t n = std::min(r.left.size(), r.right.size());
    for (std::size_t k = 0; k < n; ++k) {
        out.push_back(to_integer(r.left[k], full_scale(bits)));
        out.push_back(to_integer(r.right[k], full_scale(bits)));
    }
    return out;
}

}  // namespace

TEST_F(FlacWriter, DecodesToTheConvertedSamplesWithAMatchingSignature) {
    struct Case {
        std::size_t frames;
        int bits;
        std::uint32_t rate;
        std::vector<unsigned> blocks;
    };
    // 10000 frames split into 4096 + 4096 + 1808. A 100-frame render is a single block of 100, yet
    // STREAMINFO must still declare 4096 as its minimum, which declare_fixed_block_size restores.
    const std::vector<Case> cases = {
        {10000, 24, 48000, {4096, 4096, 1808}},
        {10000, 16, 44100, {4096, 4096, 1808}},
        {100, 24, 96000, {100}},
        {8192, 16, 48000, {4096, 4096}},
    };
    for (const Case& c : cases) {
        const Rendered r = test_signal(c.frames, c.rate);
        const fs::path path = dir_ / "out.flac";
        ASSERT_TRUE(write_flac(path, r, c.bits).ok());
        const test_support::DecodedFlac d = decode_flac(path);
        EXPECT_FALSE(d.error) << c.frames;
        EXPECT_EQ(d.channels, 2u);
        EXPECT_EQ(d.bits, static_cast<unsigned>(c.bits));
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.min_block, 4096u) << c.frames;
        EXPECT_EQ(d.max_block, 4096u) << c.frames;
        EXPECT_EQ(d.total, c.frames);
        EXPECT_TRUE(d.md5_set) << c.frames;
        EXPECT_TRUE(d.md5_ok) << c.frames;
        EXPECT_EQ(d.blocks, c.blocks);
        EXPECT_EQ(d.samples, expected(r, c.bits)) << c.frames << " frames, " << c.bits << " bits";
    }
}

TEST_F(FlacWriter, UsesTheShorterChannel) {
    Rendered r = test_signal(5000, 44100);
    // The left channel keeps 5000 frames, but only 4321 may be encoded.
    r.right.resize(4321);
    const fs::path path = dir_ / "short.flac";
    ASSERT_TRUE(write_flac(path, r, 24).ok());
    const test_support::DecodedFlac d = decode_flac(path);
    EXPECT_EQ(d.total, 4321u);
    EXPECT_TRUE(d.md5_ok);
    EXPECT_EQ(d.samples, expected(r, 24));
}

TEST_F(FlacWriter, ZeroFramesMakeAValidEmptyStream) {
    Rendered r;
    r.sample_rate = 48000;
    const fs::path path = dir_ / "empty.flac";
    ASSERT_TRUE(write_flac(path, r, 16).ok());
    const test_support::DecodedFlac d = decode_flac(path);
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.md5_ok);
    EXPECT_EQ(d.total, 0u);
    EXPECT_EQ(d.channels, 2u);
    // Even with no blocks at all, STREAMINFO declares the fixed block size.
    EXPECT_EQ(d.min_block, 4096u);
    EXPECT_EQ(d.max_block, 4096u);
    EXPECT_TRUE(d.samples.empty());
}

TEST_F(FlacWriter, EncodingIsDeterministicHoweverTheFramesAreSplit) {
    const Rendered r = test_signal(20000, 48000);
    const Result<std::vector<std::uint8_t>> a = encode_flac(r, 24);
    const Result<std::vector<std::uint8_t>> b = encode_flac(r, 24);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);

    // Pieces that cut across libFLAC's blocks of 4096 frames, empty ones and
    // a last piece of one frame, for each width: the stream of the whole.
    for (const int bits : {16, 24}) {
        SCOPED_TRACE(bits);
        const Result<std::vector<std::uint8_t>> whole = encode_flac(r, bits);
        Result<std::unique_ptr<FlacStream>> stream = FlacStream::open(48000, bits);
        ASSERT_TRUE(whole.ok() && stream.ok());
        const std::span<const float> left(r.left), right(r.right);
        std::size_t at = 0;
        // The pieces sum to 20000 (1000 + 5000 + 8192 + 5807 + 1, plus two empty ones), so most
        // boundaries fall inside libFLAC's 4096-frame blocks.
        for (const std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{5000}, std::size_t{0},
                                    std::size_t{8192}, std::size_t{5807}, std::size_t{1}}) {
            (*stream)->add(left.subspan(at, n), right.subspan(at, n));
            at += n;
            EXPECT_EQ((*stream)->frames(), at);
        }
        ASSERT_EQ(at, r.left.size());
        const Result<std::vector<std::uint8_t>> pieces = (*stream)->finish();
        ASSERT_TRUE(pieces.ok());
        EXPECT_EQ(*pieces, *whole);
    }
}

TEST_F(FlacWriter, FailuresSayWhatWentWrong) {
    const Rendered r = test_signal(100, 48000);
    const Status unwritable = write_flac(dir_ / "missing" / "out.flac", r, 24);
    ASSERT_FALSE(unwritable.ok());
    // The missing folder makes creating the temporary file fail, and the system's text comes
    // through unwrapped.
    EXPECT_EQ(unwritable.error(), "No such file or directory");

    const Status width = write_flac(dir_ / "out.flac", r, 20);
    ASSERT_FALSE(width.ok());
    // Only the prefix is checked; FlacStream::open refuses the width.
    EXPECT_EQ(width.error().rfind("FLAC config: ", 0), 0u) << width.error();

    Rendered no_rate = r;
    no_rate.sample_rate = 0;
    // The folder exists, so a temporary file is created before the encoder rejects the rate.
    const Status rate = write_flac(dir_ / "out.flac", no_rate, 24);
    ASSERT_FALSE(rate.ok());
    EXPECT_EQ(rate.error(), "FLAC config: a sample rate of 0 Hz cannot be encoded");
    // Nothing reaches the path when encoding fails.
    EXPECT_FALSE(fs::exists(dir_ / "out.flac"));
}
