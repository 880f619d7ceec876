// Videos made by the encoder and read back by FFmpeg's own demuxer and
// decoders: what a player will find in the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/video/encode/encode.hpp"
#include "app/video/encode/mp4.hpp"
#include "app/video/encode/tests/read_back.hpp"
#include "app/video/encode/writer.hpp"

using namespace corvalune;
using namespace corvalune::video;
using namespace corvalune::video::probe;

namespace {

namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;

// The grey of frame f: a different shade each frame, so that a dropped,
// doubled or reordered frame shows.
std::uint8_t shade(std::uint64_t f) { return static_cast<std::uint8_t>(20 + (f * 37) % 200); }
// Its luma in limited range.
int luma(int grey) { return (56284 * grey + 1081344) >> 16; }

// A painter of solid grey frames, recording what it was asked.
class Greys final : public make::Frames {
public:
    Greys(std::uint32_t w, std::uint32_t h, double length, bool card, Watch* watch = nullptr)
        : w_(w), h_(h), length_(length), watch_(watch) {
        if (card) card_.assign(std::size_t{w} * h * 3, 255);
    }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    double song_length() const override { return length_; }
    std::span<const std::uint8_t> end_card() const override { return card_; }
    void scene(double t, std::span<std::uint8_t> rgb) const override {
        times.push_back(t);
        if (watch_) {
            per_mille.push_back(watch_->per_mille.load());
            seconds_left.push_back(watch_->seconds_left.load());
            if (cancel_at && times.size() == *cancel_at) watch_->cancel = true;
        }
        std::fill(rgb.begin(), rgb.end(), shade(static_cast<std::uint64_t>(std::lround(t * 30))));
    }

    mutable std::vector<double> times;
    mutable std::vector<std::uint32_t> per_mille, seconds_left;
    std::optional<std::size_t> cancel_at;

private:
    std::uint32_t w_, h_;
    double length_;
    std::vector<std::uint8_t> card_;
    Watch* watch_;
};

std::vector<std::int16_t> tone(std::size_t frames) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < frames; ++i) {
        const double s = 0.5 * std::sin(2.0 * kPi * 440.0 * static_cast<double>(i) / 48000.0);
        out.push_back(static_cast<std::int16_t>(std::lround(s * 32767.0)));
        out.push_back(static_cast<std::int16_t>(std::lround(-s * 32767.0)));
    }
    return out;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

class Encode : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ff::encoders_present()) << "FFmpeg lacks libx264 or its AAC encoder";
        dir_ = fs::temp_directory_path() / ("corvalune_encode_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

}  // namespace

TEST(EncodeTiming, FramesAndClosingSeconds) {
    EXPECT_DOUBLE_EQ(make::video_seconds(60.0, true), 63.5);
    EXPECT_DOUBLE_EQ(make::video_seconds(60.0, false), 62.0);
    EXPECT_EQ(make::frame_count(63.5), 1905u);
    EXPECT_EQ(make::frame_count(0.0166), 0u);
    EXPECT_EQ(make::frame_count(0.0167), 1u);
    EXPECT_EQ(make::frame_count(-3.0), 0u);
    EXPECT_EQ(make::frame_count(1e300), UINT64_MAX);
}

TEST(EncodeTiming, BlendTowardTheCard) {
    std::vector<std::uint8_t> canvas = {0, 1, 100, 255, 7};
    const std::vector<std::uint8_t> card = {1, 0, 200, 0};
    make::blend(canvas, card, 0.5);
    // Halves round away from zero; the byte past the card stays.
    EXPECT_EQ(canvas, (std::vector<std::uint8_t>{1, 1, 150, 128, 7}));
    make::blend(canvas, card, 1.0);
    EXPECT_EQ(canvas, (std::vector<std::uint8_t>{1, 0, 200, 0, 7}));
    std::vector<std::uint8_t> same = {3, 4};
    make::blend(same, card, 0.0);
    EXPECT_EQ(same, (std::vector<std::uint8_t>{3, 4}));
}

TEST_F(Encode, PicturesAndToneReadBackAndTheIndexMovesFirst) {
    // 1 s of song, 2 s more without an end card: 90 frames, 144,000 sample frames.
    const Greys frames(160, 96, 1.0, false);
    const std::size_t n = 144000;
    const std::vector<std::int16_t> samples = tone(n);
    Watch watch;
    const fs::path work = dir_ / "video.mp4.part";
    const make::Encoded e = make::encode(frames, samples, work, watch);
    ASSERT_EQ(e.end, make::Encoded::End::Finished) << e.text;
    EXPECT_EQ(watch.per_mille.load(), 1000u);
    EXPECT_NE(watch.seconds_left.load(), Watch::kNoEstimate);

    // Every frame painted once, at its own time.
    ASSERT_EQ(frames.times.size(), 90u);
    for (std::size_t f = 0; f < 90; ++f) EXPECT_DOUBLE_EQ(frames.times[f], f / 30.0);

    // As the encoder leaves it: the index after the media data.
    const std::vector<std::string> raw = top_boxes(work);
    ASSERT_LT(index_of(raw, "mdat"), raw.size());
    EXPECT_LT(index_of(raw, "mdat"), index_of(raw, "moov"));

    const fs::path moved = dir_ / "video.mp4.part2";
    ASSERT_TRUE(mp4::index_first(work, moved));
    const std::vector<std::string> boxes = top_boxes(moved);
    ASSERT_LT(index_of(boxes, "mdat"), boxes.size());
    EXPECT_LT(index_of(boxes, "moov"), index_of(boxes, "mdat"));

    for (const fs::path& path : {work, moved}) {
        SCOPED_TRACE(path.filename().string());
        const ReadBack r = read_back(path);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.width, 160);
        EXPECT_EQ(r.height, 96);
        EXPECT_EQ(r.profile, FF_PROFILE_H264_HIGH);
        EXPECT_EQ(r.video_delay, 0);  // no B-frames
        EXPECT_EQ(r.rate.num, 30);
        EXPECT_EQ(r.rate.den, 1);
        EXPECT_EQ(r.range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(r.space, AVCOL_SPC_BT709);
        EXPECT_EQ(r.primaries, AVCOL_PRI_BT709);
        EXPECT_EQ(r.transfer, AVCOL_TRC_BT709);
        EXPECT_NEAR(r.video_seconds, 3.0, 1e-9);
        EXPECT_EQ(r.video_packets, 90u);
        EXPECT_EQ(r.key_frames, (std::vector<std::size_t>{0, 60}));
        ASSERT_EQ(r.lumas.size(), 90u);
        for (std::size_t f = 0; f < 90; ++f) EXPECT_NEAR(r.lumas[f], luma(shade(f)), 1.5) << "frame " << f;

        EXPECT_EQ(r.audio_codec, AV_CODEC_ID_AAC);
        EXPECT_EQ(r.sample_rate, 48000);
        EXPECT_EQ(r.channels, 2);
        // The sound follows the encoder's priming samples; the track lasts
        // exactly as long as both, the decoder fills its last frame up.
        const std::size_t priming = 1024;
        EXPECT_DOUBLE_EQ(r.audio_seconds, static_cast<double>(n + priming) / 48000.0);
        ASSERT_GE(r.left.size(), n + priming);
        EXPECT_LT(r.left.size(), n + priming + 1024);
        EXPECT_NEAR(r.duration, 3.0 + 1024.0 / 48000.0, 0.03);
        // The tone comes through at its level (0.5 peak: −9 dBFS RMS), right
        // against left.
        const double level = rms(r.left, priming + 4800, priming + n - 4800);
        EXPECT_NEAR(20.0 * std::log10(level), 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.3);
        double product = 0.0;
        for (std::size_t i = priming + 4800; i < priming + n - 4800; ++i) product += double(r.left[i]) * r.right[i];
        EXPECT_LT(product, 0.0);
    }
}

TEST_F(Encode, EndCardFadesInAfterTheSong) {
    // Half a second of song and the 3.5 s ending: 120 frames. The scene holds
    // at 1.1 s, fades to the card until 1.7 s, then the card stays.
    const Greys frames(64, 64, 0.5, true);
    Watch watch;
    const make::Encoded e = make::encode(frames, {}, dir_ / "card.mp4.part", watch);
    ASSERT_EQ(e.end, make::Encoded::End::Finished) << e.text;
    // Frames 0..32 painted at their times, then the held scene once.
    ASSERT_EQ(frames.times.size(), 34u);
    EXPECT_DOUBLE_EQ(frames.times.back(), 1.1);

    const ReadBack r = read_back(dir_ / "card.mp4.part");
    ASSERT_EQ(r.lumas.size(), 120u);
    const int held = shade(33);
    EXPECT_NEAR(r.lumas[32], luma(shade(32)), 1.5);
    EXPECT_NEAR(r.lumas[33], luma(held), 1.5);
    EXPECT_NEAR(r.lumas[42], luma(static_cast<int>(std::lround(held + (255 - held) * 0.5))), 1.5);
    for (std::size_t f = 51; f < 120; ++f) EXPECT_NEAR(r.lumas[f], 235.0, 1.5) << "frame " << f;
    // No sound given: a video without sound frames still opens.
    EXPECT_TRUE(r.left.empty());
}

TEST_F(Encode, ProgressEstimateAndCancel) {
    Watch watch;
    Greys frames(64, 64, 0.0, false, &watch);  // 60 frames
    // Sound beyond the last picture is left out.
    ASSERT_EQ(make::encode(frames, tone(150000), dir_ / "a.mp4.part", watch).end, make::Encoded::End::Finished);
    EXPECT_DOUBLE_EQ(read_back(dir_ / "a.mp4.part").audio_seconds, (60 * 1600 + 1024) / 48000.0);
    ASSERT_EQ(frames.per_mille.size(), 60u);
    EXPECT_EQ(frames.per_mille[0], 0u);
    EXPECT_EQ(frames.per_mille[1], 262u);  // (1/60 × 0.75 + 0.25) × 1000
    EXPECT_EQ(frames.per_mille[59], 987u);
    // No estimate until frame 30 is written.
    for (std::size_t f = 0; f <= 30; ++f) EXPECT_EQ(frames.seconds_left[f], Watch::kNoEstimate) << f;
    EXPECT_NE(frames.seconds_left[31], Watch::kNoEstimate);

    // Cancelled while frame 10 is painted: nothing after it is painted.
    Watch cancelled;
    Greys stopped(64, 64, 1.0, false, &cancelled);
    stopped.cancel_at = 11;
    const make::Encoded c = make::encode(stopped, tone(10000), dir_ / "b.mp4.part", cancelled);
    EXPECT_EQ(c.end, make::Encoded::End::Failed);
    EXPECT_EQ(c.text, kCancelled);
    EXPECT_EQ(stopped.times.size(), 11u);
}

TEST_F(Encode, FailuresNameTheStep) {
    Watch watch;
    const make::Encoded nowhere = make::encode(Greys(64, 64, 0.0, false), {}, dir_ / "no folder" / "v.mp4.part", watch);
    EXPECT_EQ(nowhere.end, make::Encoded::End::Failed);
    EXPECT_EQ(nowhere.text, "the video file could not be made: No such file or directory");
    const make::Encoded odd = make::encode(Greys(63, 64, 0.0, false), {}, dir_ / "odd.mp4.part", watch);
    EXPECT_EQ(odd.end, make::Encoded::End::Failed);
    EXPECT_EQ(odd.text, "the picture's format: Invalid argument");
}

TEST_F(Encode, NamesAreFilesNotProtocols) {
    // A relative name that FFmpeg would otherwise read as its pipe protocol
    // and send to standard output.
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    Watch watch;
    const make::Encoded e = make::encode(Greys(64, 64, 0.0, false), {}, "pipe:1.mp4.part", watch);
    fs::current_path(before);
    ASSERT_EQ(e.end, make::Encoded::End::Finished) << e.text;
    EXPECT_EQ(read_back(dir_ / "pipe:1.mp4.part").video_packets, 60u);
}
