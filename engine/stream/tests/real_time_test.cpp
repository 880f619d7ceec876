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
    // 88 notes that no one announced, in one piece: building them all at the
    // final quality takes far longer than note-ons may spend at once, so
    // some wait.
    play(e, every_key(100), 1);
    const std::size_t built_here = e.take_parts().built_here;
    EXPECT_GE(built_here, 1u);
    EXPECT_GT(e.waiting_notes(), 0u);
    EXPECT_EQ(e.active_voices() + e.waiting_notes(), 88u);
    EXPECT_FALSE(e.idle());

    // Once the workers have built them, they start as time for note-ons comes
    // back, a little late, from the next piece on; what waits longer than
    // 50 ms is dropped.
    ASSERT_TRUE(wait_kept(e, e.waiting_notes()));
    play(e, {}, 1);
    EXPECT_GT(e.active_voices(), built_here);
    play(e, {}, static_cast<std::size_t>(0.05 * kRate) / kPiece + 2);
    EXPECT_EQ(e.waiting_notes(), 0u);
    EXPECT_EQ(e.active_voices() + e.dropped_notes(), 88u);
    EXPECT_EQ(e.take_parts().built_here, 0u);
}

TEST(RealTime, NotesTooManyToWaitAreDroppedAtOnce) {
    SynthEngine e(defaults(), kRate, QualityLevel::Regular, 11);
    e.real_time(true);
    // Every key struck four times in one piece: far more notes than may wait
    // at once.
    std::vector<EventKind> flood;
    for (const std::uint8_t v : {90, 70, 50, 30}) {
        const std::vector<EventKind> strike = every_key(v);
        flood.insert(flood.end(), strike.begin(), strike.end());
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
    play(e, every_key(90), 1);
    ASSERT_GT(e.waiting_notes(), 0u);
    // 50 ms of sound later nothing waits any more, however far the workers
    // got meanwhile: each note has started or been dropped.
    play(e, {}, static_cast<std::size_t>(0.05 * kRate) / kPiece + 2);
    EXPECT_EQ(e.waiting_notes(), 0u);
    EXPECT_EQ(e.active_voices() + e.dropped_notes(), 88u);
    EXPECT_EQ(e.started_notes(), e.active_voices());
}

TEST(RealTime, OffAgainEveryBuiltNoteStartsAtOnce) {
    // A host that starts to bounce offline: the notes that wait start as soon
    // as they are built, whatever time they take.
    SynthEngine e(defaults(), kRate, QualityLevel::Final, 15);
    e.real_time(true);
    play(e, every_key(100), 1);
    ASSERT_GT(e.waiting_notes(), 0u);
    e.real_time(false);
    ASSERT_TRUE(wait_kept(e, e.waiting_notes()));
    play(e, {}, 1);
    EXPECT_EQ(e.waiting_notes(), 0u);
    EXPECT_EQ(e.active_voices(), 88u);
    EXPECT_EQ(e.dropped_notes(), 0u);
}

TEST(RealTime, AllNotesOffLetsTheWaitingNotesGo) {
    SynthEngine e(defaults(), kRate, QualityLevel::Final, 13);
    e.real_time(true);
    play(e, every_key(100), 1);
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
