// Real-time rendering: note-ons spend at most a share of the sound's time
// (with some kept for a chord that comes at once) looking their notes up,
// building those the workers did not have ready and starting their voices.
// Beyond it a note waits for the workers or for time and starts, a little
// late, with a later piece, or is dropped and counted once too late or when
// too many wait. A chord whose notes are ready sounds exactly as offline,
// however slow the machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/ahead.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/paths.hpp"
#include "engine/stream/tests/prefetched.hpp"
#include "engine/stream/threads.hpp"

using namespace corvalune;
using namespace corvalune::stream;
using corvalune::stream::test::first_difference;
using corvalune::stream::test::wait_kept;

namespace {

constexpr double kRate = 48000.0;
constexpr std::size_t kPiece = 128;

Params defaults() { return params::preset("default").value(); }

struct Sound {
    std::vector<float> left, right;
};

// Plays the events in the first piece, then `pieces` - 1 more.
Sound play(SynthEngine& e, const std::vector<EventKind>& events, std::size_t pieces) {
    Sound out;
    std::vector<float> l(kPiece), r(kPiece);
    for (const EventKind& k : events) e.event(0, k);
    for (std::size_t p = 0; p < pieces; ++p) {
        e.process_piece(l, r);
        out.left.insert(out.left.end(), l.begin(), l.end());
        out.right.insert(out.right.end(), r.begin(), r.end());
    }
    return out;
}

// A note-on on every key, none announced.
std::vector<EventKind> every_key(std::uint8_t velocity) {
    std::vector<EventKind> events;
    for (std::uint8_t k = 21; k <= 108; ++k) events.push_back(EventKind::note_on(k, velocity));
    return events;
}

// Plays a note-on on every key, none announced, in one piece after another
// until some have to wait for the workers: how many pieces that takes
// depends on how fast this machine builds notes (each piece lets note-ons
// spend a quarter of its time, and the first up to 50 ms), never whether.
// At most one chord waits, fewer than may wait at once, so none is dropped.
// Returns the note-ons played.
std::size_t flood_until_waiting(SynthEngine& e, std::uint8_t velocity) {
    std::size_t played = 0;
    for (int piece = 0; piece < 100 && e.waiting_notes() == 0; ++piece) {
        const std::vector<EventKind> chord = every_key(velocity);
        play(e, chord, 1);
        played += chord.size();
    }
    return played;
}

}  // namespace

TEST(RealTime, ReadyNotesSoundAsOfflineAtEveryQuality) {
    // A ten-note chord under the sustain pedal, every note announced and
    // built before it is played, as the live player's delay lets the workers
    // do: in real time it is the same sound, bit for bit.
    std::vector<EventKind> chord{EventKind::sustain(127)};
    for (const std::uint8_t k : {36, 43, 48, 52, 55, 60, 64, 67, 72, 76})
        chord.push_back(EventKind::note_on(k, static_cast<std::uint8_t>(60 + k % 40)));
    for (const QualityLevel q : {QualityLevel::Draft, QualityLevel::Regular, QualityLevel::Final}) {
        SCOPED_TRACE(quality_name(q));
        SynthEngine offline(defaults(), kRate, q, 7);
        SynthEngine live(defaults(), kRate, q, 7);
        live.real_time(true);
        for (const EventKind& e : chord)
            if (e.kind == Kind::NoteOn) live.prefetch(e.key, e.velocity);
        ASSERT_TRUE(wait_kept(live, 10));
        const Sound want = play(offline, chord, 40);
        const Sound got = play(live, chord, 40);
        EXPECT_EQ(first_difference(want.left, got.left), -1);
        EXPECT_EQ(first_difference(want.right, got.right), -1);
        EXPECT_EQ(live.dropped_notes(), 0u);
        EXPECT_EQ(live.take_parts().built_here, 0u);
    }
}

TEST(RealTime, NoteOnsBeyondTheirTimeWaitForTheWorkersAndStartLate) {
    SynthEngine e(defaults(), kRate, QualityLevel::Final, 9);
    e.real_time(true);
    const std::size_t played = flood_until_waiting(e, 100);
    ASSERT_GT(e.waiting_notes(), 0u);
    const std::size_t built_here = e.take_parts().built_here;
    EXPECT_GE(built_here, 1u);
    EXPECT_EQ(e.started_notes() + e.waiting_notes(), played);
    EXPECT_EQ(e.dropped_notes(), 0u);
    EXPECT_FALSE(e.idle());

    // Once the workers have built them, they start as time for note-ons comes
    // back, a little late, from the next piece on; what waits longer than
    // 50 ms is dropped.
    const std::uint64_t started = e.started_notes();
    ASSERT_TRUE(wait_kept(e, e.waiting_notes()));
    play(e, {}, 1);
    EXPECT_GT(e.started_notes(), started);
    play(e, {}, static_cast<std::size_t>(0.05 * kRate) / kPiece + 2);
    EXPECT_EQ(e.waiting_notes(), 0u);
    EXPECT_EQ(e.started_notes() + e.dropped_notes(), played);
    EXPECT_EQ(e.take_parts().built_here, 0u);
}

TEST(RealTime, NotesTooManyToWaitAreDroppedAtOnce) {
    SynthEngine e(defaults(), kRate, QualityLevel::Regular, 11);
    e.real_time(true);
    // Every key struck 24 times in one piece: what note-ons may spend at once
    // builds a few hundred of them on the fastest machine, and far more are
    // left than may wait.
    std::vector<EventKind> flood;
    for (int strike = 0; strike < 24; ++strike) {
        const std::vector<EventKind> chord = every_key(static_cast<std::uint8_t>(30 + 4 * strike));
        flood.insert(flood.end(), chord.begin(), chord.end());
    }
    play(e, flood, 1);
    const std::size_t built_here = e.take_parts().built_here;
    EXPECT_EQ(e.waiting_notes(), 128u);
    EXPECT_GT(e.dropped_notes(), 0u);
    EXPECT_EQ(e.dropped_notes() + 128 + built_here, flood.size());
    // Each note-on is counted once: started, waiting or dropped.
    EXPECT_EQ(e.started_notes() + e.waiting_notes() + e.dropped_notes(), flood.size());
}

TEST(RealTime, NotesThatWaitTooLongAreDroppedAndCounted) {
    SynthEngine e(defaults(), kRate, QualityLevel::Final, 12);
    e.real_time(true);
    const std::size_t played = flood_until_waiting(e, 90);
    ASSERT_GT(e.waiting_notes(), 0u);
    // 50 ms of sound later nothing waits any more, however far the workers
    // got meanwhile: each note has started or been dropped.
    play(e, {}, static_cast<std::size_t>(0.05 * kRate) / kPiece + 2);
    EXPECT_EQ(e.waiting_notes(), 0u);
    EXPECT_EQ(e.started_notes() + e.dropped_notes(), played);
}

TEST(RealTime, OffAgainEveryWaitingNoteStartsWithTheNextPiece) {
    // A host that starts to bounce offline: the notes that wait start with
    // the next piece, built here when the workers have not built them yet,
    // and none is dropped, however much faster than real time the bounce
    // renders.
    SynthEngine e(defaults(), kRate, QualityLevel::Final, 15);
    e.real_time(true);
    const std::size_t played = flood_until_waiting(e, 100);
    ASSERT_GT(e.waiting_notes(), 0u);
    e.real_time(false);
    play(e, {}, 1);
    EXPECT_EQ(e.waiting_notes(), 0u);
    EXPECT_EQ(e.started_notes(), played);
    play(e, {}, static_cast<std::size_t>(0.05 * kRate) / kPiece + 2);
    EXPECT_EQ(e.dropped_notes(), 0u);
}

TEST(RealTime, AllNotesOffLetsTheWaitingNotesGo) {
    SynthEngine e(defaults(), kRate, QualityLevel::Final, 13);
    e.real_time(true);
    flood_until_waiting(e, 100);
    ASSERT_GT(e.waiting_notes(), 0u);
    e.forget_announced();
    EXPECT_EQ(e.waiting_notes(), 0u);
    EXPECT_EQ(e.dropped_notes(), 0u);
}

namespace {
std::atomic<int> g_raised{0};
void count_raise() { ++g_raised; }
}  // namespace

TEST(RealTime, WorkersOfAnEngineBuiltBeforeThePlayerHookedAreRaisedAtTheirNextNote) {
    // A live player's engine is built before the player installs its hook;
    // its workers, started with it, run the hook once it is there.
    SynthEngine e(defaults(), kRate, QualityLevel::Draft, 14);
    on_sound_thread_start(&count_raise);
    for (std::uint8_t k = 40; k < 60; ++k) e.prefetch(k, 80);
    ASSERT_TRUE(wait_kept(e, 20));
    EXPECT_GE(g_raised.load(), 1);
    EXPECT_LE(g_raised.load(), static_cast<int>(synth::Ahead::kWorkers));
}
