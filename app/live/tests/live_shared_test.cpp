// The player's shared records: the clock's position rules, the velocity
// map's record of the last touch, the float atomics raised by several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/live/shared.hpp"

using namespace corvalune;
using namespace corvalune::live;
using stream::EventKind;

TEST(Clock, HostedPositionIsTheFramesRenderedWhateverTheTime) {
    Clock clock(48000, true);
    clock.advance(1000);
    clock.advance(24);
    EXPECT_EQ(clock.frames.load(), 1024u);
    EXPECT_EQ(clock.frames_at.load(), 1024u);
    EXPECT_EQ(clock.position_at(clock.nanos_at.load() + 5'000'000'000ull), 1024u);
    EXPECT_EQ(clock.position(), 1024u);
}

TEST(Clock, OutsideAHostTheLastUpdateIsCarriedForwardByTheTimeSinceIt) {
    Clock clock(48000, false);
    clock.frames_at = 96000;
    clock.nanos_at = 2'000'000'000;
    EXPECT_EQ(clock.position_at(2'010'000'000), 96000u + 480u);
    EXPECT_EQ(clock.position_at(2'000'000'000), 96000u);
    // A read racing an update sees a moment before it: nothing is added.
    EXPECT_EQ(clock.position_at(1'999'000'000), 96000u);
    // Far in the future the position saturates rather than wraps.
    clock.frames_at = ~0ull - 10;
    EXPECT_EQ(clock.position_at(3'000'000'000), ~0ull);
}

TEST(Clock, AdvanceStampsTheUpdate) {
    Clock clock(44100, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock.advance(512);
    EXPECT_EQ(clock.frames_at.load(), 512u);
    EXPECT_GE(clock.nanos_at.load(), 2'000'000u);
    EXPECT_GE(clock.position(), 512u);
}

TEST(Velocities, MapNoteOnsAndRecordTheLastTouch) {
    Velocities v;
    for (int i = 0; i < 128; ++i) EXPECT_EQ(v.map[i].load(), i);
    v.map[100] = 64;
    v.map[3] = 9;
    EXPECT_EQ(v.apply(EventKind::note_on(60, 100)).velocity, 64);
    EXPECT_EQ(v.last.load(), (1u << 16) | (100u << 8) | 64u);
    // Input 131 reads entry 3; the record keeps the input's low byte.
    EXPECT_EQ(v.apply(EventKind::note_on(61, 131)).velocity, 9);
    EXPECT_EQ(v.last.load(), (2u << 16) | (131u << 8) | 9u);

    // Velocity 0 and other events pass unchanged and leave the record.
    EXPECT_EQ(v.apply(EventKind::note_on(62, 0)), EventKind::note_on(62, 0));
    EXPECT_EQ(v.apply(EventKind::note_off(62)), EventKind::note_off(62));
    EXPECT_EQ(v.apply(EventKind::sustain(100)), EventKind::sustain(100));
    EXPECT_EQ(v.last.load(), (2u << 16) | (131u << 8) | 9u);

    // The count wraps at 16 bits without touching the low half.
    v.last = 0xFFFF0000u;
    v.apply(EventKind::note_on(60, 100));
    EXPECT_EQ(v.last.load(), (100u << 8) | 64u);
}

TEST(Stats, PeaksAndReductionRiseFromManyThreadsAndAreTakenByExchange) {
    Stats stats;
    EXPECT_EQ(stats.dropout_frames.capacity(), Stats::kDropoutsKept);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stats, t] {
            for (int i = 0; i < 2000; ++i) {
                stats.peak_left.raise(static_cast<float>(i * 4 + t) * 1e-4f);
                stats.reduction_db.raise(static_cast<float>(t));
                stats.callbacks.fetch_add(1);
                raise_to(stats.largest_callback, static_cast<std::uint64_t>(i + t));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stats.peak_left.exchange(0.0f), 7999 * 1e-4f);
    EXPECT_EQ(stats.peak_left.load(), 0.0f);
    EXPECT_EQ(stats.reduction_db.load(), 3.0f);
    EXPECT_EQ(stats.callbacks.load(), 8000u);
    EXPECT_EQ(stats.largest_callback.load(), 2002u);
    // A smaller value never lowers a peak.
    stats.peak_right.raise(0.5f);
    stats.peak_right.raise(0.25f);
    EXPECT_EQ(stats.peak_right.load(), 0.5f);
}
