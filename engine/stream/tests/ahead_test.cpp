// Note prefetch: announced notes built by four workers and picked up at their
// note-on, the same bits as notes built on the spot, the protocol's
// mismatches, limits and forgetting, and the workers' lives.
#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/ahead.hpp"
#include "engine/stream/measuring.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/paths.hpp"
#include "engine/stream/tests/prefetched.hpp"
#include "engine/stream/tests/performances.hpp"

using namespace corvalune;
using namespace corvalune::stream;
using corvalune::stream::test::first_difference;
using corvalune::stream::test::wait_kept;
using corvalune::stream::test::fixture_events;

namespace {

constexpr double kRate = 48000.0;

Params defaults() { return params::preset("default").value(); }

void play(SynthEngine& e, std::initializer_list<EventKind> events) {
    std::vector<float> l(kBlock), r(kBlock);
    for (const EventKind k : events) e.event(0, k);
    e.process(l, r);
}

// The threads of this process now.
// The process's threads that have not ended. A thread that was just joined
// can stay listed for a moment while the system finishes with it, but it has
// let go of the process's memory by then: its statm reads all zeros.
std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream statm(entry.path() / "statm");
        std::uint64_t pages = 0;
        if (statm >> pages && pages > 0) ++n;
    }
    return n;
}

struct Render {
    std::vector<float> left;
    std::vector<float> right;
};

Render as_f32(const Channels& c) { return {c.left, c.right}; }

std::size_t frame_of(const Event& e) { return static_cast<std::size_t>(std::llround(e.time * kRate)); }

// Renders at least `frames` frames of the events block by block, as a live
// player would; with `note_ons`, each is announced two blocks before its
// block.
Render by_blocks(SynthEngine& e, const std::vector<Event>& events, const std::vector<Event>* note_ons,
                 std::size_t frames) {
    Render out;
    std::vector<float> l(kBlock), r(kBlock);
    std::size_t next = 0, announced = 0;
    for (std::size_t start = 0; start < frames; start += kBlock) {
        for (; note_ons && announced < note_ons->size() && frame_of((*note_ons)[announced]) < start + 2 * kBlock;
             ++announced)
            e.prefetch((*note_ons)[announced].kind.key, (*note_ons)[announced].kind.velocity);
        for (; next < events.size() && frame_of(events[next]) < start + kBlock; ++next)
            e.event(frame_of(events[next]) - std::min(frame_of(events[next]), start), events[next].kind);
        e.process(l, r);
        out.left.insert(out.left.end(), l.begin(), l.end());
        out.right.insert(out.right.end(), r.begin(), r.end());
    }
    return out;
}

bool is_note_on(const Event& e) { return e.kind.kind == Kind::NoteOn && e.kind.velocity > 0; }

}  // namespace

TEST(AheadRender, AnnouncedNotesSoundAsNotesBuiltOnTheSpot) {
    // A real performance with its pedals; the soft pedal is left out so that
    // every announcement, made before any event, matches its note-on.
    std::vector<Event> events = fixture_events("wq296df7434.mid", 6.0);
    std::erase_if(events, [](const Event& e) { return e.kind.kind == Kind::Soft; });
    std::vector<Event> note_ons;
    std::copy_if(events.begin(), events.end(), std::back_inserter(note_ons), is_note_on);
    ASSERT_GT(note_ons.size(), 10u);
    ASSERT_LE(note_ons.size(), synth::Ahead::kMostAnnounced);

    const Params p = defaults();
    // The offline driver announces every note ahead itself.
    SynthEngine driven(p, kRate, QualityLevel::Final, 31);
    const Render offline = as_f32(render_offline_timed(driven, events, kRate, 0.5, nullptr).value());
    const std::size_t frames = offline.left.size();
    SynthEngine plain(p, kRate, QualityLevel::Final, 31);
    const Render reference = by_blocks(plain, events, nullptr, frames);

    // Every note announced up front and built before the render starts.
    SynthEngine ahead(p, kRate, QualityLevel::Final, 31);
    for (const Event& e : note_ons) ahead.prefetch(e.kind.key, e.kind.velocity);
    ASSERT_TRUE(wait_kept(ahead, note_ons.size()));
    const Render served = by_blocks(ahead, events, nullptr, frames);
    EXPECT_EQ(first_difference(reference.left, served.left), -1);
    EXPECT_EQ(first_difference(reference.right, served.right), -1);
    EXPECT_EQ(ahead.notes_ahead(), note_ons.size());
    EXPECT_EQ(ahead.take_parts().built_here, 0u);
    EXPECT_EQ(plain.take_parts().built_here, note_ons.size());

    // Announced a block ahead as a live player would: whichever notes arrive
    // in time, the sound is the same.
    SynthEngine live(p, kRate, QualityLevel::Final, 31);
    const Render streamed = by_blocks(live, events, &note_ons, frames);
    EXPECT_EQ(first_difference(reference.left, streamed.left), -1);
    EXPECT_EQ(first_difference(reference.right, streamed.right), -1);
    EXPECT_LE(live.notes_ahead(), note_ons.size());

    // The offline driver's render: the same sound.
    Render cut = reference;
    cut.left.resize(frames);
    cut.right.resize(frames);
    EXPECT_EQ(first_difference(cut.left, offline.left), -1);
    EXPECT_EQ(first_difference(cut.right, offline.right), -1);
    EXPECT_LE(driven.notes_ahead(), note_ons.size());
}

TEST(Ahead, ANoteOnThatDiffersFromItsAnnouncementIsBuiltOnTheSpot) {
    SynthEngine e(defaults(), kRate, QualityLevel::Draft, 5);
    e.prefetch(60, 100);  // serial 0
    e.prefetch(62, 80);   // serial 1
    e.prefetch(64, 70);   // serial 2, announced with the soft pedal up
    ASSERT_TRUE(wait_kept(e, 3));

    // Another velocity: built here; the announcement stays at the front.
    play(e, {EventKind::note_on(60, 90)});
    EXPECT_EQ(e.notes_ahead(), 0u);
    EXPECT_EQ(e.ahead()->pending(), 3u);
    // The next note-on passes the stale announcement and takes its own.
    play(e, {EventKind::note_on(62, 80)});
    EXPECT_EQ(e.notes_ahead(), 1u);
    EXPECT_EQ(e.ahead()->pending(), 1u);
    // Played with the soft pedal down: another note, built here.
    play(e, {EventKind::soft(127), EventKind::note_on(64, 70)});
    EXPECT_EQ(e.notes_ahead(), 1u);
    EXPECT_EQ(e.ahead()->pending(), 1u);
    // A note-on never announced; it passes the last announcement.
    play(e, {EventKind::note_on(65, 70)});
    EXPECT_EQ(e.notes_ahead(), 1u);
    EXPECT_EQ(e.ahead()->pending(), 0u);
    EXPECT_EQ(e.take_parts().built_here, 3u);

    // Announcements after note-ons number on from the note-on count, with the
    // soft pedal as it is when announced.
    e.prefetch(67, 50);
    ASSERT_TRUE(wait_kept(e, 1));
    play(e, {EventKind::note_on(67, 50)});
    EXPECT_EQ(e.notes_ahead(), 2u);
    EXPECT_EQ(e.take_parts().built_here, 0u);
}

TEST(Ahead, The129thPendingAnnouncementIsIgnored) {
    SynthEngine e(defaults(), kRate, QualityLevel::Draft, 8);
    const auto key = [](std::size_t i) { return static_cast<std::uint8_t>(21 + (i * 7) % 88); };
    for (std::size_t i = 0; i < 129; ++i) e.prefetch(key(i), 64);
    EXPECT_EQ(e.ahead()->pending(), 128u);
    ASSERT_TRUE(wait_kept(e, 128));
    std::vector<float> l(kBlock), r(kBlock);
    for (std::size_t i = 0; i < 129; ++i) {
        e.event(0, EventKind::note_on(key(i), 64));
        if (i % 16 == 15) e.process(l, r);
    }
    e.process(l, r);
    EXPECT_EQ(e.notes_ahead(), 128u);
    EXPECT_EQ(e.take_parts().built_here, 1u);
    // Keys off the keyboard are never announced.
    e.prefetch(20, 64);
    e.prefetch(109, 64);
    EXPECT_EQ(e.ahead()->pending(), 0u);
}

TEST(Ahead, ForgettingDropsAnnouncementsAndResultsInFlight) {
    SynthEngine e(defaults(), kRate, QualityLevel::Draft, 12);
    for (std::uint8_t k = 40; k < 60; ++k) e.prefetch(k, 90);
    e.forget_announced();
    EXPECT_EQ(e.ahead()->pending(), 0u);
    EXPECT_EQ(e.ahead()->generation(), 1u);
    play(e, {EventKind::note_on(40, 90)});
    EXPECT_EQ(e.notes_ahead(), 0u);
    EXPECT_EQ(e.take_parts().built_here, 1u);

    // A fresh announcement (serial 1) behind the forgotten jobs: by the time
    // its result is back the others were taken; whatever of them arrives is
    // never kept.
    e.prefetch(41, 90);
    ASSERT_TRUE(wait_kept(e, 1));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(e.ahead()->collect(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    play(e, {EventKind::note_on(41, 90)});
    EXPECT_EQ(e.notes_ahead(), 1u);
    // Served counts survive forgetting.
    e.forget_announced();
    EXPECT_EQ(e.notes_ahead(), 1u);
}

TEST(Ahead, KeepFilesResultsOfTheCurrentGenerationOnly) {
    SynthEngine e(defaults(), kRate, QualityLevel::Draft, 2);
    const std::uint64_t seed = synth::note_seed(2, 0);
    const synth::ReadyNote note = e.maker().build(60, 80, false, seed);
    // An Ahead of its own, so no worker result interferes; the engine's maker
    // outlives it.
    synth::Ahead a(std::shared_ptr<const synth::VoiceMaker>(std::shared_ptr<void>{}, &e.maker()), 2);
    a.keep({0, 0, note});
    a.keep({0, 0, note});  // the same serial again replaces
    EXPECT_EQ(a.collect(), 1u);
    a.forget();
    EXPECT_EQ(a.collect(), 0u);
    a.keep({1, 0, note});  // of the generation before forgetting
    EXPECT_EQ(a.collect(), 0u);
    a.keep({1, 1, note});
    EXPECT_EQ(a.collect(), 1u);
}

TEST(Ahead, WorkersStartWithTheEngineAndEndWithIt) {
    // Building the engine uses the work-stealing pool, whose workers start
    // when the system gets round to it, on a loaded machine after the count
    // below; with a pool of one they never start and only the engine's own
    // threads are counted.
    const tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const std::size_t before = thread_count();
    auto e = std::make_unique<SynthEngine>(defaults(), kRate, QualityLevel::Draft, 3);
    ASSERT_NE(e->ahead(), nullptr);
    EXPECT_EQ(e->ahead()->workers(), synth::Ahead::kWorkers);
    EXPECT_EQ(thread_count(), before + synth::Ahead::kWorkers);

    // Notes and announcements start no thread, wherever they are made.
    play(*e, {EventKind::note_on(60, 80), EventKind::note_on(64, 80)});
    e->prefetch(67, 80);
    e->prefetch(69, 80);
    EXPECT_EQ(thread_count(), before + synth::Ahead::kWorkers);

    // Dropped with a full queue of work: the workers finish the notes in hand
    // and are gone when the engine is.
    for (std::uint8_t k = 21; k < 109; ++k) e->prefetch(k, 100);
    e.reset();
    EXPECT_EQ(thread_count(), before);
}

TEST(Ahead, TheWorkersTimeIsTakenWithThePartsWhileTiming) {
    SynthEngine e(defaults(), kRate, QualityLevel::Draft, 4);
    MEASURING = true;
    e.prefetch(60, 80);
    const bool arrived = wait_kept(e, 1);
    MEASURING = false;
    ASSERT_TRUE(arrived);
    EXPECT_GT(e.take_parts().prefetch_ns, 0u);
    EXPECT_EQ(e.take_parts().prefetch_ns, 0u);
}
