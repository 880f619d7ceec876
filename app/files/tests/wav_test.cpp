/*
 * Writes stereo renders as WAV through write_wav and WavWriter, then reads them back with
 * libsndfile. Each check covers channels, rate, frame count, header type, and every sample against
 * the float data or against to_integer's conversion. The cases cover each format, writing in
 * pieces with unequal channels, a writer dropped before close, an empty render, and the error
 * texts returned on failure.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/files/samples.hpp"
#include "app/files/wav.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::app;

namespace {

namespace fs = std::filesystem;

using WavOutput = corvalune::test_support::ScratchFolder;

// Builds a ramp on each channel: left rises from -1 to 1, and right falls from 0 past -1. It then
// puts overs, halves, NaN and a tiny value at the start of left and the end of right. frames must
// be at least 6 for these indices to stay in range.
Rendered test_signal(std::size_t frames, std::uint32_t rate) {
    Rendered r;
    r.sample_rate = rate;
    for (std::size_t k = 0; k < frames; ++k) {
        r.left.push_back(static_cast<float>(k % 2001) / 1000.0f - 1.0f);
        r.right.push_back(-static_cast<float>(k % 777) / 700.0f);
    }
    const float specials[] = {1.5f, -1.5f, 0.5f, -0.5f, std::numeric_limits<float>::quiet_NaN(), 1e-30f};
    for (std::size_t i = 0; i < std::size(specials); ++i) {
        r.left[i] = specials[i];
        r.right[frames - 1 - i] = specials[i];
    }
    return r;
}

struct ReadBack {
    SF_INFO info{};
    std::vector<std::int32_t> ints;
    std::vector<std::int16_t> shorts;
    std::vector<float> floats;
};

// Reads every frame as the type matching the format, with n counting the samples of both channels.
// A failed open is flagged and leaves the vectors empty.
ReadBack read_back(const fs::path& path, Format format) {
    ReadBack out;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &out.info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (f == nullptr) return out;
    const std::size_t n = static_cast<std::size_t>(out.info.frames) * 2;
    switch (format) {
        case Format::F32:
            out.floats.resize(n);
            EXPECT_EQ(sf_readf_float(f, out.floats.data(), out.info.frames), out.info.frames);
            break;
        case Format::S24:
            out.ints.resize(n);
            EXPECT_EQ(sf_readf_int(f, out.ints.data(), out.info.frames), out.info.frames);
            break;
        case Format::S16:
            out.shorts.resize(n);
            EXPECT_EQ(sf_readf_short(f, out.shorts.data(), out.info.frames), out.info.frames);
            break;
    }
    sf_close(f);
    return out;
}

// Reads raw header bytes straight from disk rather than through libsndfile. A shorter file leaves
// the rest as zero bytes.
std::string first_bytes(const fs::path& path, std::size_t n) {
    std::ifstream f(path, std::ios::binary);
    std::string s(n, '\0');
    f.read(s.data(), static_cast<std::streamsize>(n));
    return s;
}

}  // namespace

TEST_F(WavOutput, ReadsBackInEachFormat) {
    // 10007 frames is not a multiple of the writer's 4096-frame chunk, so the last chunk is
    // partial.
    const Rendered r = test_signal(10007, 44100);
    for (Format format : {Format::F32, Format::S24, Format::S16}) {
        const fs::path path = dir_ / "out.wav";
        ASSERT_TRUE(write_wav(path, r, format).ok());
        const ReadBack b = read_back(path, format);
        EXPECT_EQ(b.info.channels, 2);
        EXPECT_EQ(b.info.samplerate, 44100);
        EXPECT_EQ(b.info.frames, 10007);
        // Small files keep the plain RIFF WAVE header.
        EXPECT_EQ(b.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
        const std::string head = first_bytes(path, 12);
        EXPECT_EQ(head.substr(0, 4), "RIFF");
        EXPECT_EQ(head.substr(8, 4), "WAVE");

        for (std::size_t k = 0; k < r.left.size(); ++k) {
            for (int c = 0; c < 2; ++c) {
                const float x = c == 0 ? r.left[k] : r.right[k];
                const std::size_t i = 2 * k + static_cast<std::size_t>(c);
                switch (format) {
                    case Format::F32:
                        // Written unchanged, not-a-number and overs included.
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(b.floats[i]), std::bit_cast<std::uint32_t>(x)) << k;
                        break;
                    case Format::S24:
                        // libsndfile returns 24-bit data in the top 24 bits of an int. The low
                        // byte must therefore be zero, and dividing by 256 gives the stored value.
                        ASSERT_EQ(b.ints[i] % 256, 0);
                        ASSERT_EQ(b.ints[i] / 256, to_integer(x, full_scale(24))) << k;
                        break;
                    case Format::S16:
                        ASSERT_EQ(b.shorts[i], to_integer(x, full_scale(16))) << k;
                        break;
                }
            }
        }
        switch (format) {
            case Format::F32: EXPECT_EQ(b.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT); break;
            case Format::S24: EXPECT_EQ(b.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24); break;
            case Format::S16: EXPECT_EQ(b.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16); break;
        }
    }
}

TEST_F(WavOutput, WriterAppendsPiecesAndUsesTheShorterChannel) {
    const Rendered r = test_signal(9000, 48000);
    const fs::path path = dir_ / "pieces.wav";
    {
        Result<WavWriter> w = WavWriter::create(path, 48000, Format::S16);
        ASSERT_TRUE(w.ok()) << w.error();
        const std::span<const float> left(r.left), right(r.right);
        ASSERT_TRUE(w->write(left.first(5000), right.first(5000)).ok());
        // The second piece has 4000 left samples but only 1000 right ones, so it adds 1000 frames
        // for 6000 in all.
        ASSERT_TRUE(w->write(left.subspan(5000), right.subspan(5000, 1000)).ok());
        ASSERT_TRUE(w->close().ok());
        // A second close reports failure instead of closing again.
        EXPECT_FALSE(w->close().ok());
    }
    const ReadBack b = read_back(path, Format::S16);
    ASSERT_EQ(b.info.frames, 6000);
    for (std::size_t k = 0; k < 6000; ++k) {
        ASSERT_EQ(b.shorts[2 * k], to_integer(r.left[k], full_scale(16))) << k;
        ASSERT_EQ(b.shorts[2 * k + 1], to_integer(r.right[k], full_scale(16))) << k;
    }
}

TEST_F(WavOutput, DroppedWriterStillCompletesTheHeader) {
    const Rendered r = test_signal(3000, 96000);
    const fs::path path = dir_ / "dropped.wav";
    {
        // Opened by path without a frame count and never closed, so the destructor alone must
        // finish the header.
        Result<WavWriter> w = WavWriter::create(path, 96000, Format::F32);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->write(r.left, r.right).ok());
    }
    const ReadBack b = read_back(path, Format::F32);
    EXPECT_EQ(b.info.frames, 3000);
    EXPECT_EQ(b.info.samplerate, 96000);
    // Written without knowing its length: begun as RF64, a RIFF WAVE at the end.
    EXPECT_EQ(first_bytes(path, 4), "RIFF");
    for (std::size_t k = 0; k < 3000; ++k) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(b.floats[2 * k]), std::bit_cast<std::uint32_t>(r.left[k]));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(b.floats[2 * k + 1]), std::bit_cast<std::uint32_t>(r.right[k]));
    }
}

// A render with no frames still gives a readable stereo file.
TEST_F(WavOutput, EmptyRenderMakesAnEmptyFile) {
    Rendered r;
    r.sample_rate = 48000;
    const fs::path path = dir_ / "empty.wav";
    ASSERT_TRUE(write_wav(path, r, Format::S24).ok());
    const ReadBack b = read_back(path, Format::S24);
    EXPECT_EQ(b.info.frames, 0);
    EXPECT_EQ(b.info.channels, 2);
}

TEST_F(WavOutput, FailuresSayWhatWentWrong) {
    const Rendered r = test_signal(100, 48000);
    const Status missing = write_wav(dir_ / "missing" / "out.wav", r, Format::F32);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");

    const Status folder = write_wav(dir_, r, Format::S16);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "Is a directory");

    // The system's own reason, not libsndfile's wording of it.
    const Status full = write_wav("/dev/full", r, Format::S24);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "No space left on device");

    // A zero rate is refused by write_wav before any file is made.
    Rendered no_rate = r;
    no_rate.sample_rate = 0;
    const Status rate = write_wav(dir_ / "out.wav", no_rate, Format::S16);
    ASSERT_FALSE(rate.ok());
    EXPECT_EQ(rate.error(), "a sample rate of 0 Hz cannot be written");
}
