// The device reader: channel layouts, an empty ring, dropouts once sound has
// started, the callback statistics, the WAV tap ring and the tap's file.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/live/feed.hpp"
#include "app/live/tap.hpp"

using namespace corvalune;
using namespace corvalune::live;

namespace {

struct Fixture {
    explicit Fixture(bool with_tap = false) {
        if (with_tap) tap = std::make_shared<Ring<float>>(64);
        feed = std::make_unique<Feed>(stats, ring, clock, wake, tap);
    }
    void frames(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            ring->push(static_cast<float>(i + 1));
            ring->push(-static_cast<float>(i + 1));
        }
    }
    std::shared_ptr<Stats> stats = std::make_shared<Stats>();
    std::shared_ptr<Ring<float>> ring = std::make_shared<Ring<float>>(1000);
    std::shared_ptr<Clock> clock = std::make_shared<Clock>(48000, false);
    std::shared_ptr<WakeUp> wake = std::make_shared<WakeUp>();
    std::shared_ptr<Ring<float>> tap;
    std::unique_ptr<Feed> feed;
};

}  // namespace

TEST(Feed, ASixChannelDeviceGetsLeftAndRightFirstAndZerosElsewhere) {
    Fixture f;
    f.frames(3);
    std::vector<float> buffer(4 * 6, 9.0f);
    f.feed->fill(buffer, 6);
    EXPECT_EQ((std::vector<float>(buffer.begin(), buffer.begin() + 12)),
              (std::vector<float>{1, -1, 0, 0, 0, 0, 2, -2, 0, 0, 0, 0}));
    EXPECT_EQ(buffer[12], 3.0f);
    // The fourth frame was missing: zeros, but no dropout before sound started.
    EXPECT_TRUE(std::all_of(buffer.begin() + 18, buffer.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(f.stats->dropouts.load(), 0u);
    // The device played four frames, the last one silence for want of sound.
    EXPECT_EQ(f.clock->frames.load(), 4u);
    EXPECT_EQ(f.clock->frames_at.load(), 4u);
    EXPECT_EQ(f.clock->silent.load(), 1u);
    EXPECT_EQ(f.stats->frames_asked.load(), 4u);
}

TEST(Feed, AMonoDeviceGetsTheLeftAndTheTapGetsItOnBothSides) {
    Fixture f(true);
    f.frames(5);
    std::vector<float> buffer(5);
    f.feed->fill(buffer, 1);
    EXPECT_EQ(buffer, (std::vector<float>{1, 2, 3, 4, 5}));
    EXPECT_EQ(f.tap->readable(), 10u);
    float a = 0, b = 0;
    f.tap->pop(a);
    f.tap->pop(b);
    EXPECT_EQ(a, 1.0f);
    EXPECT_EQ(b, 1.0f);
}

TEST(Feed, TheTapTakesWhatFitsInWholeFrames) {
    Fixture f(true);
    for (int i = 0; i < 61; ++i) f.tap->push(0.0f);  // 3 free samples: one frame fits
    f.frames(4);
    std::vector<float> buffer(8);
    f.feed->fill(buffer, 2);
    EXPECT_EQ(f.tap->readable(), 63u);
}

TEST(Feed, AnEmptyRingGivesSilenceAndCountsDropoutsOnceStarted) {
    Fixture f;
    std::vector<float> buffer(2 * 256, 1.0f);
    f.feed->fill(buffer, 2);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(f.clock->frames.load(), 256u);  // the silence was played all the same
    EXPECT_EQ(f.clock->silent.load(), 256u);
    EXPECT_EQ(f.stats->dropouts.load(), 0u);
    f.stats->started = true;
    f.frames(100);
    f.feed->fill(buffer, 2);
    EXPECT_EQ(f.stats->dropouts.load(), 1u);
    ASSERT_EQ(f.stats->dropout_frames.size(), 1u);
    EXPECT_EQ(f.stats->dropout_frames[0], 256u + 100u);  // where the silence began
    EXPECT_EQ(f.clock->frames.load(), 512u);
    EXPECT_EQ(f.clock->silent.load(), 256u + 156u);
}

TEST(Feed, AFeedThatReadsNothingForAWhileDoesNotFreezeItsClock) {
    // A render side that has stalled: every fill finds the ring empty. The
    // clock still moves with what the device plays, and its position, read
    // between fills, goes on from there rather than from a stale mark. (How
    // far it runs on between fills depends on the time between them, so the
    // mark itself is checked at its own time.)
    Fixture f;
    std::vector<float> buffer(2 * 480);
    for (int i = 1; i <= 20; ++i) {
        f.feed->fill(buffer, 2);
        const std::uint64_t played = 480u * static_cast<std::uint64_t>(i);
        EXPECT_EQ(f.clock->frames.load(), played);
        EXPECT_EQ(f.clock->position_at(f.clock->nanos_at.load()), played);
        EXPECT_GE(f.clock->position(), played);
    }
    EXPECT_EQ(f.clock->silent.load(), 20u * 480u);
    // Sound again: it is played after the silence, and only the shortfall
    // counts as silent.
    f.frames(300);
    f.feed->fill(buffer, 2);
    EXPECT_EQ(f.clock->frames.load(), 21u * 480u);
    EXPECT_EQ(f.clock->silent.load(), 20u * 480u + 180u);
}

TEST(Feed, TheFirstTwoCallbacksDoNotCountForTheLargest) {
    Fixture f;
    std::vector<float> big(2 * 4096), small(2 * 480), mid(2 * 1056);
    f.feed->fill(big, 2);
    f.feed->fill(big, 2);
    EXPECT_EQ(f.stats->largest_callback.load(), 0u);
    f.feed->fill(small, 2);
    f.feed->fill(mid, 2);
    f.feed->fill(small, 2);
    EXPECT_EQ(f.stats->largest_callback.load(), 1056u);
    EXPECT_EQ(f.stats->callbacks.load(), 5u);
}

TEST(Tap, WritesEverySampleAndFinishesTheFileOnStop) {
    const auto path = std::filesystem::temp_directory_path() / ("corvalune_tap_" + std::to_string(::getpid()) + ".wav");
    ::setenv("CORVALUNE_TAP_WAV", path.c_str(), 1);
    auto file = open_tap(44100);
    ::unsetenv("CORVALUNE_TAP_WAV");
    ASSERT_TRUE(file.has_value());
    auto ring = std::make_shared<Ring<float>>(4096);
    for (int i = 0; i < 1000; ++i) {
        ring->push(static_cast<float>(i) / 1000);
        ring->push(-static_cast<float>(i) / 1000);
    }
    auto stop = std::make_shared<std::atomic<bool>>(true);
    run_tap(std::move(*file), ring, stop);  // drains, then finalises

    SF_INFO info{};
    SNDFILE* in = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, 1000);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    std::vector<float> back(2000);
    EXPECT_EQ(sf_readf_float(in, back.data(), 1000), 1000);
    sf_close(in);
    EXPECT_EQ(back[2 * 999], 0.999f);
    EXPECT_EQ(back[2 * 999 + 1], -0.999f);
    std::filesystem::remove(path);
}

TEST(Tap, NoFileWithoutTheVariableOrWhenItCannotBeCreated) {
    ::unsetenv("CORVALUNE_TAP_WAV");
    EXPECT_FALSE(open_tap(48000).has_value());
    ::setenv("CORVALUNE_TAP_WAV", "", 1);
    EXPECT_FALSE(open_tap(48000).has_value());
    ::setenv("CORVALUNE_TAP_WAV", "/nonexistent-folder/tap.wav", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(open_tap(48000).has_value());
    const std::string said = testing::internal::GetCapturedStderr();
    ::unsetenv("CORVALUNE_TAP_WAV");
    EXPECT_EQ(said.rfind("the tap /nonexistent-folder/tap.wav: ", 0), 0u) << said;
}
