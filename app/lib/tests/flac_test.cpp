/*
 * Checks the FLAC writer by reading its output back with libFLAC's own stream decoder. decode()
 * runs the decoder over a file with signature checking on, and the three callbacks fill a Decoded
 * record with the STREAMINFO fields, each frame's block size and the interleaved samples. The
 * expected samples are built separately from the same Rendered signal through to_integer and
 * full_scale, and the two are compared. Further tests cover unequal channel lengths, an empty
 * stream, byte-for-byte repeatability of encode_flac, and the error text for an unwritable path,
 * an unsupported width and a zero sample rate.
 */
#include <gtest/gtest.h>

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/lib/flac.hpp"
#include "app/lib/samples.hpp"
#include "engine/util/random.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::app;

namespace {

namespace fs = std::filesystem;

// What libFLAC's own decoder makes of a file.
struct Decoded {
    unsigned channels = 0, bits = 0, rate = 0;
    unsigned min_block = 0, max_block = 0;
    std::uint64_t total = 0;
    // Set when any byte of the stored signature is nonzero, so a test can tell a written signature
    // from an unset one.
    bool md5_set = false;
    // The decoder's verdict on the STREAMINFO signature against the samples.
    bool md5_ok = false;
    bool error = false;
    // One entry per decoded frame, in order: the block size from that frame's header.
    std::vector<unsigned> blocks;
    std::vector<std::int32_t> samples;  // interleaved
};

FLAC__StreamDecoderWriteStatus on_frame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* data) {
    Decoded& d = *static_cast<Decoded*>(data);
    d.blocks.push_back(frame->header.blocksize);
    // Interleaves frame by frame: a 2-channel block of 3 appends L0 R0 L1 R1 L2 R2, the same order
    // expected() builds.
    for (unsigned k = 0; k < frame->header.blocksize; ++k)
        for (unsigned c = 0; c < frame->header.channels; ++c) d.samples.push_back(buffer[c][k]);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
    // Only STREAMINFO is read; any other metadata block leaves the record untouched.
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    Decoded& d = *static_cast<Decoded*>(data);
    const auto& info = m->data.stream_info;
    d.channels = info.channels;
    d.bits = info.bits_per_sample;
    d.rate = info.sample_rate;
    d.min_block = info.min_blocksize;
    d.max_block = info.max_blocksize;
    d.total = info.total_samples;
    d.md5_set = std::any_of(std::begin(info.md5sum), std::end(info.md5sum), [](auto b) { return b != 0; });
}

// Any decoding error, whatever its status, only sets the flag, which the tests check after
// decoding.
void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
    static_cast<Decoded*>(data)->error = true;
}

Decoded decode(const fs::path& path) {
    Decoded d;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    // Signature checking has to be switched on before init; without it finish() has no comparison
    // to report.
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    EXPECT_EQ(FLAC__stream_decoder_init_file(decoder, path.c_str(), on_frame, on_metadata, on_error, &d),
              FLAC__STREAM_DECODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(decoder));
    // finish() returns false when the signature computed from the decoded samples differs from the
    // stored one, so its result is the signature verdict.
    d.md5_ok = FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    return d;
}

using FlacWriter = corvalune::test_support::ScratchFolder;

// A test signal that exercises the conversion's corners as well as noise.
Rendered test_signal(std::size_t frames, std::uint32_t rate) {
    Rendered r;
    r.sample_rate = rate;
    // Seeded with the frame count, so the same length always gives the same noise.
    SplitMix64 random(frames);
    for (std::size_t k = 0; k < frames; ++k) {
        const double t = static_cast<double>(k) / rate;
        // Left is a 440 Hz tone at 0.7 with a little noise; right is noise spanning about -0.6 to
        // 0.6.
        r.left.push_back(static_cast<float>(0.7 * std::sin(2 * M_PI * 440.0 * t) + 0.05 * (random.uniform() - 0.5)));
        r.right.push_back(static_cast<float>(1.2 * (random.uniform() - 0.5)));
    }
    const float specials[] = {1.5f, -1.5f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f};
    // Overwrites seven positions per channel with out-of-range, half-scale, NaN and full-scale
    // values. With 100 frames the left ones land on 0, 3, 6, ..., 18 and the right ones on 1, 6,
    // 11, ..., 31. The i < frames bound and the modulo keep short signals in range.
    for (std::size_t i = 0; i < std::size(specials) && i < frames; ++i) {
        r.left[i * 3 % frames] = specials[i];
        r.right[(i * 5 + 1) % frames] = specials[i];
    }
    return r;
}

std::vector<std::int32_t> expected(const Rendered& r, int bits) {
    std::vector<std::int32_t> out;
    // Stops at the shorter channel, which is what UsesTheShorterChannel expects of the writer.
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
    // Blocks are 4096 frames with a shorter last one: 10000 frames give 4096 + 4096 + 1808, 100
    // frames a single block of 100, and 8192 exactly two full blocks.
    const std::vector<Case> cases = {
        {10000, 24, 48000, {4096, 4096, 1808}},
        {10000, 16, 44100, {4096, 4096, 1808}},
        {100, 24, 96000, {100}},
        {8192, 16, 48000, {4096, 4096}},
    };
    for (const Case& c : cases) {
        const Rendered r = test_signal(c.frames, c.rate);
        // Every case writes the same file name and decodes it before the next case writes again.
        const fs::path path = dir_ / "out.flac";
        ASSERT_TRUE(write_flac(path, r, c.bits).ok());
        const Decoded d = decode(path);
        EXPECT_FALSE(d.error) << c.frames;
        EXPECT_EQ(d.channels, 2u);
        EXPECT_EQ(d.bits, static_cast<unsigned>(c.bits));
        EXPECT_EQ(d.rate, c.rate);
        // STREAMINFO must still give 4096 as both minimum and maximum when the last or only block
        // is shorter.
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
    // Right now holds 4321 frames against left's 5000, so the total and the samples must follow
    // the shorter channel.
    r.right.resize(4321);
    const fs::path path = dir_ / "short.flac";
    ASSERT_TRUE(write_flac(path, r, 24).ok());
    const Decoded d = decode(path);
    EXPECT_EQ(d.total, 4321u);
    EXPECT_TRUE(d.md5_ok);
    EXPECT_EQ(d.samples, expected(r, 24));
}

TEST_F(FlacWriter, ZeroFramesMakeAValidEmptyStream) {
    Rendered r;
    r.sample_rate = 48000;
    const fs::path path = dir_ / "empty.flac";
    ASSERT_TRUE(write_flac(path, r, 16).ok());
    const Decoded d = decode(path);
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.md5_ok);
    EXPECT_EQ(d.total, 0u);
    EXPECT_EQ(d.channels, 2u);
    // Even with no frames, the header is expected to announce 4096-frame blocks.
    EXPECT_EQ(d.min_block, 4096u);
    EXPECT_EQ(d.max_block, 4096u);
    EXPECT_TRUE(d.samples.empty());
}

TEST_F(FlacWriter, EncodingIsDeterministic) {
    const Rendered r = test_signal(20000, 48000);
    const Result<std::vector<std::uint8_t>> a = encode_flac(r, 24);
    const Result<std::vector<std::uint8_t>> b = encode_flac(r, 24);
    ASSERT_TRUE(a.ok() && b.ok());
    // Two encodings of the same signal must match byte for byte.
    EXPECT_EQ(*a, *b);
}

TEST_F(FlacWriter, FailuresSayWhatWentWrong) {
    const Rendered r = test_signal(100, 48000);
    const Status unwritable = write_flac(dir_ / "missing" / "out.flac", r, 24);
    ASSERT_FALSE(unwritable.ok());
    // The system's text for a missing directory, here the absent parent "missing".
    EXPECT_EQ(unwritable.error(), "No such file or directory");

    const Status width = write_flac(dir_ / "out.flac", r, 20);
    ASSERT_FALSE(width.ok());
    // rfind from position 0 returns 0 only when the message starts with the prefix; the rest of
    // the text is left free.
    EXPECT_EQ(width.error().rfind("FLAC config: ", 0), 0u) << width.error();

    Rendered no_rate = r;
    no_rate.sample_rate = 0;
    const Status rate = write_flac(dir_ / "out.flac", no_rate, 24);
    ASSERT_FALSE(rate.ok());
    EXPECT_EQ(rate.error(), "FLAC config: a sample rate of 0 Hz cannot be encoded");
    // Nothing reaches the path when encoding fails.
    EXPECT_FALSE(fs::exists(dir_ / "out.flac"));
}
