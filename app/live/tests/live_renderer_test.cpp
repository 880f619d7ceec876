// The live renderer against stub engines: the order of dispatch, late events,
// the key display, ring-out envelopes, commands, channel levels, volume,
// limiter and statistics, the bounds on waiting events, and frames skipped
// for silence.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "app/live/tests/rig.hpp"
#include "engine/stream/layers.hpp"
#include "engine/util/dmath.hpp"

using namespace corvalune;
using namespace corvalune::live;
using namespace corvalune::live::test;
using stream::EventKind;

namespace {

// Sample rate given to the mix and the renderer; seconds in these tests become frames by
// multiplying by it, so one second is 48000 frames.
constexpr double kRate = 48000;
constexpr std::size_t kLook = 240;  // the live limiter's look-ahead at 48 kHz

// Reduces logged calls to their event kinds so a whole sequence can be compared in one assertion,
// ignoring frame, offset and channel.
std::vector<EventKind> events_of(const std::vector<Call>& calls) {
    std::vector<EventKind> out;
    for (const Call& c : calls) out.push_back(c.event);
    return out;
}

}  // namespace

// Events due at the same time sound in the order they entered the renderer, whether they came from
// schedule() or from the event channel; an earlier time still goes first.
TEST(Renderer, EventsOfOneTimeGoInTheOrderScheduledWhateverTheirSource) {
    auto log = std::make_shared<StubLog>();
    Rig rig(stub(log));
    rig.renderer->schedule(100, 0, EventKind::note_on(60, 90));
    rig.events.send({100, 0, EventKind::note_on(62, 90)});
    rig.events.send({50, 2, EventKind::sustain(127)});
    // take() drains the channel now, so note 62 and the sustain are in before the note-off
    // scheduled next, while note 64, sent afterwards, is only taken inside run() and comes last.
    rig.renderer->take();
    rig.renderer->schedule(100, 1, EventKind::note_off(60));
    rig.events.send({100, 0, EventKind::note_on(64, 90)});
    rig.run(512);
    const auto on = log->of(Call::EventOn);
    // Five calls: the sustain, three note-ons and the note-off.
    ASSERT_EQ(on.size(), 5u);
    EXPECT_EQ(events_of(on), (std::vector<EventKind>{EventKind::sustain(127), EventKind::note_on(60, 90),
                                                     EventKind::note_on(62, 90), EventKind::note_off(60),
                                                     EventKind::note_on(64, 90)}));
    // Offsets are frames within the stretch, and this stretch starts at frame 0, so time 50 is
    // offset 50.
    EXPECT_EQ(on[0].offset, 50u);
    EXPECT_EQ(on[1].offset, 100u);
    EXPECT_EQ(on[3].channel, 1);
    // Note-ons were announced as they were scheduled, before they sounded.
    const auto announced = log->of(Call::PrefetchOn);
    // One announcement per note-on; the sustain and the note-off are not announced.
    ASSERT_EQ(announced.size(), 3u);
    EXPECT_EQ(announced[2].event.key, 64);
    // Every time lay at or after the stretch start, so none counts as late.
    EXPECT_EQ(rig.stats->late_events.load(), 0u);
}

TEST(Renderer, AnEventInThePastGoesAtOffsetZeroAndCountsAsLate) {
    auto log = std::make_shared<StubLog>();
    Rig rig(stub(log));
    // The clock now stands at frame 1024, so time 1014 is already past when it arrives.
    rig.run(1024);
    rig.events.send({1014, 0, EventKind::note_on(60, 90)});
    rig.events.send({1024 + 1024, 0, EventKind::note_off(60)});  // the next stretch's end: not yet
    rig.run(1024);
    const auto on = log->of(Call::EventOn);
    ASSERT_EQ(on.size(), 1u);
    // A past event is placed at the start of the current stretch, frame 1024, offset 0.
    EXPECT_EQ(on[0].offset, 0u);
    EXPECT_EQ(on[0].frame, 1024u);
    EXPECT_EQ(rig.stats->late_events.load(), 1u);
    // The display shows the key from the stretch start, not from its own time.
    EXPECT_FALSE(rig.keys->at(1023).held[60]);
    EXPECT_TRUE(rig.keys->at(1024).held[60]);
    EXPECT_TRUE(rig.keys->at(2047).held[60]);
    // A one-frame stretch covers frame 2048, where the note-off falls due.
    rig.run(1);
    EXPECT_EQ(log->of(Call::EventOn).size(), 2u);
    EXPECT_FALSE(rig.keys->at(2048).held[60]);
}

// A layer's channel mask decides which channels light keys and pedals on the display, but releases
// from any channel still clear it.
TEST(Renderer, KeysLightOnlyForChannelsTheLayersHear) {
    auto log = std::make_shared<StubLog>();
    auto mix = std::make_unique<stream::LayerMix>(kRate);
    mix->pieces();
    // Bit 0 only: the layer hears channel 0 and nothing on channel 3.
    mix->set(0, stub(log), {.channels = 1u << 0});
    Rig rig(std::move(mix));
    rig.events.send({10, 3, EventKind::note_on(60, 90)});
    rig.events.send({10, 0, EventKind::note_on(64, 90)});
    rig.events.send({20, 3, EventKind::sustain(100)});
    rig.events.send({30, 0, EventKind::soft(90)});
    rig.run(512);
    KeyView v = rig.keys->at(100);
    EXPECT_FALSE(v.held[60]);
    EXPECT_TRUE(v.held[64]);
    // The sustain came on unheard channel 3 and is not shown; the soft pedal on channel 0 is.
    EXPECT_EQ(v.sustain, 0);
    EXPECT_EQ(v.soft, 90);
    // The mix still got the unheard note (and gave its layer nothing).
    EXPECT_EQ(log->of(Call::EventOn).size() + log->of(Call::Event).size(), 2u);
    // A release on an unheard channel still reaches the display.
    rig.events.send({600, 3, EventKind::soft(0)});
    // This note-off on channel 3 clears key 64 although the key was pressed on channel 0, and soft
    // 0 here likewise clears the soft value set on channel 0.
    rig.events.send({600, 3, EventKind::note_off(64)});
    rig.run(512);
    v = rig.keys->at(700);
    EXPECT_EQ(v.soft, 0);
    EXPECT_FALSE(v.held[64]);
}

TEST(Renderer, AReplacedEngineHoldsTwoSecondsThenFadesOverFour) {
    auto old_log = std::make_shared<StubLog>(), new_log = std::make_shared<StubLog>();
    // The old engine outputs a steady 0.5 and its replacement silence, so the output traces only
    // the old engine's envelope.
    Rig rig(stub(old_log, {.level = 0.5f}));
    rig.run_frames(4096);
    rig.commands.send({Cmd::Replace{stub(new_log, {.level = 0.0f})}});
    // Seven seconds cover the two-second hold, the four-second fade and some margin.
    rig.run_frames(7 * 48000);
    // Output frame i carries engine frame i - kLook.
    const auto at = [&](double seconds) { return rig.left[4096 + kLook + static_cast<std::size_t>(seconds * kRate)]; };
    EXPECT_FLOAT_EQ(at(0.0), 0.5f);
    EXPECT_FLOAT_EQ(at(1.9), 0.5f);
    // One second into the four-second fade the gain is 1 - 1/4 = 0.75.
    EXPECT_NEAR(at(3.0), 0.5f * 0.75f, 1e-3);
    EXPECT_NEAR(at(5.0), 0.5f * 0.25f, 1e-3);
    // At 5.9 s the fade has run 3.9 of 4 seconds: 1 - 0.975 = 0.025.
    EXPECT_NEAR(at(5.9), 0.5f * 0.025f, 1e-3);
    // Past six seconds the old engine contributes exactly zero; the 0.03 s margin keeps clear of
    // the fade's end.
    EXPECT_EQ(at(6.03), 0.0f);
    // The old engine kept its note-offs but got no note-on, and is gone,
    // destroyed off the render thread.
    EXPECT_EQ(rig.renderer->engines(), 1u);
    EXPECT_TRUE(old_log->gone());
    EXPECT_NE(old_log->dropped_on.load(), std::this_thread::get_id());
}

// After a replace, note-ons reach only the newest engine, while note-offs and controller state
// reach every engine that is still sounding.
TEST(Renderer, OnlyTheNewestEngineGetsNoteOnsWhileOthersRingOut) {
    auto old_log = std::make_shared<StubLog>(), new_log = std::make_shared<StubLog>();
    Rig rig(stub(old_log));
    // Pedal and level state set before the replace, which the new engine must be handed when it
    // arrives.
    rig.events.send({0, 0, EventKind::sustain(100)});
    rig.events.send({0, 4, EventKind::level_db(-3.0f)});
    rig.run(1024);
    rig.commands.send({Cmd::Replace{stub(new_log)}});
    // Time 2000 falls in the next stretch, frames 1024 to 2047, after the replace has been taken.
    rig.events.send({2000, 0, EventKind::note_on(60, 80)});
    rig.events.send({2001, 0, EventKind::note_off(60)});
    rig.run(1024);
    EXPECT_EQ(rig.renderer->engines(), 2u);
    // One engine other than the newest is still ringing out.
    EXPECT_EQ(rig.stats->ringing.load(), 1u);
    rig.run(1024);
    // The new engine was handed the pedals and levels in force, then the note.
    EXPECT_EQ(events_of(new_log->of(Call::EventOn)),
              (std::vector<EventKind>{EventKind::sustain(100), EventKind::level_db(-3.0f), EventKind::note_on(60, 80),
                                      EventKind::note_off(60)}));
    const auto old_events = events_of(old_log->of(Call::EventOn));
    // The old engine still hears the release but never the press.
    EXPECT_EQ(old_events.back(), EventKind::note_off(60));
    EXPECT_EQ(std::count(old_events.begin(), old_events.end(), EventKind::note_on(60, 80)), 0);
}

// With several engines ringing out at once, the oldest is cut to a quarter-second fade while the
// rest keep the normal hold and fade.
TEST(Renderer, AThirdEngineInARowCutsTheOldestToAQuarterSecond) {
    std::vector<std::shared_ptr<StubLog>> logs(4);
    for (auto& l : logs) l = std::make_shared<StubLog>();
    // Only the first engine is audible, at 0.5, so its quarter-second fade can be read off the
    // output.
    Rig rig(stub(logs[0], {.level = 0.5f}));
    rig.run_frames(2048);
    // Three replaces in a row before one stretch leave four engines at once.
    for (int i = 1; i <= 3; ++i) rig.commands.send({Cmd::Replace{stub(logs[i], {.level = 0.0f})}});
    rig.run(1024);
    EXPECT_EQ(rig.renderer->engines(), 4u);
    // Brings the frames since the replace to exactly 12000, still within the quarter second.
    rig.run_frames(12000 - 1024);
    EXPECT_FALSE(logs[0]->dropped);
    rig.run(1024);  // past 12000 frames = 0.25 s
    EXPECT_EQ(rig.renderer->engines(), 3u);
    EXPECT_TRUE(logs[0]->gone());
    EXPECT_FALSE(logs[1]->dropped);
    // The oldest fell from full level to silence within the quarter second.
    const auto at = [&](std::size_t f) { return rig.left[2048 + kLook + f]; };
    // Halfway through the 12000-frame cut, the full 0.5 has fallen to about 0.25.
    EXPECT_NEAR(at(6000), 0.25f, 2e-3);
    EXPECT_EQ(at(12001), 0.0f);
    // The next two keep their hold and fade.
    rig.run_frames(6 * 48000 - 14000);
    EXPECT_FALSE(logs[2]->dropped);
    rig.run_frames(4096);
    EXPECT_EQ(rig.renderer->engines(), 1u);
    EXPECT_TRUE(logs[1]->gone());
    EXPECT_TRUE(logs[2]->gone());
}

// A reset sends every engine a release for each key and a clear for each pedal, empties the events
// waiting for their time, and blanks the display.
TEST(Renderer, ResetSilencesEveryEngineDropsTheHeapAndClearsTheDisplay) {
    auto log = std::make_shared<StubLog>();
    Rig rig(stub(log));
    rig.events.send({10, 0, EventKind::note_on(60, 90)});
    // Still waiting in the heap when the reset comes, so it must never sound.
    rig.events.send({5000, 0, EventKind::note_on(62, 90)});
    rig.run(1024);
    EXPECT_TRUE(rig.keys->at(1024).held[60]);
    rig.commands.send({Cmd::Reset{}});
    rig.run_frames(8192);
    const auto ev = log->of(Call::Event);
    // 88 note-offs for keys 21 through 108 (108 - 21 + 1), followed by three pedal clears.
    ASSERT_EQ(ev.size(), 88u + 3u);
    EXPECT_EQ(ev.front().event, EventKind::note_off(21));
    EXPECT_EQ(ev[87].event, EventKind::note_off(108));
    EXPECT_EQ(ev[88].event, EventKind::sustain(0));
    EXPECT_EQ(ev[90].event, EventKind::soft(0));
    EXPECT_EQ(log->of(Call::Forget).size(), 1u);
    EXPECT_EQ(log->of(Call::EventOn).size(), 1u);  // note 62 never sounded
    // Asking for the view at the last possible frame shows that the display holds nothing at any
    // later time.
    EXPECT_EQ(rig.keys->at(~0ull), KeyView{});
}

TEST(Renderer, ResetsInARowSilenceTheEnginesOnce) {
    auto log = std::make_shared<StubLog>();
    Rig rig(stub(log));
    // Three resets queued before a single stretch.
    for (int i = 0; i < 3; ++i) rig.commands.send({Cmd::Reset{}});
    rig.run(1024);
    // They produce one round of releases, not three, though each reset is still passed on as a
    // Forget.
    EXPECT_EQ(log->of(Call::Event).size(), 88u + 3u);
    EXPECT_EQ(log->of(Call::Forget).size(), 3u);
    // After a stretch a reset silences again.
    rig.commands.send({Cmd::Reset{}});
    rig.run(1024);
    EXPECT_EQ(log->of(Call::Event).size(), 2 * (88u + 3u));
}

// Events that all share one time are handed out no faster than one per frame, keeping their order
// across as many stretches as it takes.
TEST(Renderer, ABurstGoesOutOneEventAFrameInOrderOverTheNextStretches) {
    auto log = std::make_shared<StubLog>();
    Rig rig(stub(log));
    constexpr std::size_t kBurst = 3000;
    for (std::size_t i = 0; i < kBurst; ++i)
        rig.events.send({10, 0, EventKind::sustain(static_cast<std::uint8_t>(i % 128))});
    std::size_t given = 0;
    // Thirty stretches of 128 frames give 3840 frames, enough room for all 3000.
    for (int stretch = 0; stretch < 30; ++stretch) {
        rig.run(128);
        const std::size_t now = log->of(Call::EventOn).size();
        // No stretch of 128 frames passes on more than 128 of them.
        EXPECT_LE(now - given, 128u);
        given = now;
    }
    const auto ev = log->of(Call::EventOn);
    ASSERT_EQ(ev.size(), kBurst);
    for (std::size_t i = 0; i < kBurst; ++i) ASSERT_EQ(ev[i].event.value(), i % 128) << i;
    EXPECT_EQ(rig.stats->late_events.load(), kBurst - 128);
}

// most_times gives how many distinct event times one stretch takes; the values tested fit a floor
// of 8 that rises to 64 for a 1024-frame stretch.
TEST(Renderer, AStretchTakesEventsAtABoundedNumberOfTimesOfTheirOwn) {
    EXPECT_EQ(Renderer::most_times(1), 8u);
    EXPECT_EQ(Renderer::most_times(128), 8u);
    EXPECT_EQ(Renderer::most_times(1024), 64u);
    auto log = std::make_shared<StubLog>();
    Rig rig(stub(log));
    // Forty events at forty frames of one stretch, then a chord at one time.
    for (std::uint64_t t = 0; t < 40; ++t) rig.events.send({t, 0, EventKind::sustain(static_cast<std::uint8_t>(t))});
    rig.run(128);
    auto ev = log->of(Call::EventOn);
    // Only the first eight times are taken, the last at offset 7.
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_EQ(ev.back().offset, 7u);
    // The rest go in the next stretch, late, at its start: one time.
    rig.run(128);
    ev = log->of(Call::EventOn);
    ASSERT_EQ(ev.size(), 40u);
    EXPECT_EQ(ev.back().offset, 0u);
    EXPECT_EQ(ev.back().event.value(), 39u);
    EXPECT_EQ(rig.stats->late_events.load(), 32u);
    // Events of one time are one time, however many.
    for (std::uint8_t k = 40; k < 100; ++k) rig.events.send({300, 0, EventKind::note_on(k, 90)});
    rig.run(128);
    EXPECT_EQ(log->of(Call::EventOn).size(), 100u);
}

TEST(Renderer, EnginesRenderInRealTimeAndTheirStartedAndDroppedNotesAreCounted) {
    auto old_log = std::make_shared<StubLog>(), new_log = std::make_shared<StubLog>();
    auto first = stub(old_log, {.idle = true, .dropped_notes = 5, .started_notes = 11});
    // Kept before ownership moves into the rig so the flag can be read afterwards.
    const Stub* seen = first.get();
    Rig rig(std::move(first));
    // The renderer asks its engine for real-time rendering as soon as it is built.
    EXPECT_TRUE(seen->real_time_asked);
    rig.run(1024);
    EXPECT_EQ(rig.stats->dropped_notes.load(), 5u);
    EXPECT_EQ(rig.stats->started_notes.load(), 11u);
    // The idle old engine goes; what it started and dropped stays counted.
    rig.commands.send({Cmd::Replace{stub(new_log, {.dropped_notes = 2, .started_notes = 3})}});
    rig.run(1024);
    // The old engine is idle, so it is gone within a single stretch instead of holding and fading.
    EXPECT_TRUE(old_log->gone());
    EXPECT_EQ(rig.renderer->engines(), 1u);
    // Counts from the gone engine stay in the totals: 5 + 2 dropped, 11 + 3 started.
    EXPECT_EQ(rig.stats->dropped_notes.load(), 7u);
    EXPECT_EQ(rig.stats->started_notes.load(), 14u);
}

// A Run action receives the layer mix when the renderer drives one; with a plain engine the action
// is discarded and never called.
TEST(Renderer, RunActsOnTheLayerSetOrIsDroppedWithoutOne) {
    auto mix = std::make_unique<stream::LayerMix>(kRate);
    auto log = std::make_shared<StubLog>();
    Rig rig(std::move(mix));
    bool ran = false;
    // The action adds a layer to the mix from inside the renderer.
    rig.commands.send({Cmd::Run{Action([&ran, log](stream::LayerMix& m) {
        m.set(0, stub(log), {});
        ran = true;
    })}});
    rig.run(1024);
    EXPECT_TRUE(ran);
    EXPECT_EQ(log->of(Call::Process).size(), 1u);  // the mix renders whole blocks

    Rig plain(stub(std::make_shared<StubLog>()));
    bool plain_ran = false;
    plain.commands.send({Cmd::Run{Action([&plain_ran](stream::LayerMix&) { plain_ran = true; })}});
    plain.run(1024);
    // No mix to act on, so the action never ran.
    EXPECT_FALSE(plain_ran);
}

TEST(Renderer, APlainEngineFollowsTheNewestChannelLevelRampedOverOneStretch) {
    Rig rig(stub(std::make_shared<StubLog>(), {.level = 0.5f}));
    rig.run(1024);
    // Both level changes are due at frame 1024, the start of the second stretch.
    rig.events.send({1024, 3, EventKind::level_db(-6.0f)});
    rig.events.send({1024, 21, EventKind::level_db(-12.0f)});  // channel 5
    rig.run(1024);
    rig.run(1024);
    // Stats keep the latest level seen on each channel.
    EXPECT_EQ(rig.stats->levels_db[3].load(), -6.0f);
    EXPECT_EQ(rig.stats->levels_db[5].load(), -12.0f);
    // The gain of -12 dB, the newer of the two levels, which the plain engine follows.
    const float g = static_cast<float>(dm::pow(10.0, -12.0 / 20));
    const auto out = [&](std::size_t f) { return rig.left[f + kLook]; };
    // Up to and at frame 1024 the output is still at unity.
    EXPECT_FLOAT_EQ(out(1023), 0.5f);
    EXPECT_FLOAT_EQ(out(1024), 0.5f);
    // Halfway through the 1024-frame ramp the gain is the mean of 1 and g.
    EXPECT_NEAR(out(1024 + 512), 0.5f * (1 + g) / 2, 1e-4);
    // By the end of that stretch the ramp is complete and the gain holds at g.
    EXPECT_NEAR(out(2048), 0.5f * g, 1e-6);
    EXPECT_NEAR(out(2500), 0.5f * g, 1e-6);
}

TEST(Renderer, VolumeRampsIntoTheLimiterAndPeaksAndReductionAreKept) {
    Rig rig(stub(std::make_shared<StubLog>(), {.level = 0.25f}), true, kRate, 0.0f);
    rig.run_frames(4096);
    // 0 dB of volume plays 6 dB above unity: 0.25 becomes about 0.5.
    const float g6 = static_cast<float>(dm::pow(10.0, 6.0 / 20));
    // The stub puts the level on the left and its negative on the right, as the next line checks.
    EXPECT_FLOAT_EQ(rig.left[2000], 0.25f * g6);
    EXPECT_FLOAT_EQ(rig.right[2000], -0.25f * g6);
    // exchange returns the peak so far and clears it for the next reading.
    EXPECT_FLOAT_EQ(rig.stats->peak_left.exchange(0.0f), 0.25f * g6);
    EXPECT_EQ(rig.stats->reduction_db.load(), 0.0f);

    rig.stats->volume_db.store(12.0f);  // 18 dB up: the limiter holds the ceiling
    rig.run_frames(48000);
    EXPECT_LE(rig.stats->peak_left.load(), 0.8911f);
    EXPECT_GT(rig.stats->peak_left.load(), 0.89f);
    // The reduction is the dB ratio of the unlimited level, 0.25 raised by 18 dB (about 1.99), to
    // the ceiling 0.891: about 7 dB.
    EXPECT_NEAR(rig.stats->reduction_db.load(), 20 * dm::log10(0.25 * dm::pow(10.0, 18.0 / 20) / 0.891), 0.05);
}

// With the blocks flag off, the engine gets one whole Process call per stretch, no pieces, and
// events at their offsets within it.
TEST(Renderer, WholeBlocksWithoutTheBlocksFlag) {
    auto log = std::make_shared<StubLog>();
    Rig rig(stub(log), false);
    rig.events.send({700, 0, EventKind::note_on(60, 90)});
    rig.run(1024);
    EXPECT_EQ(log->of(Call::Process).size(), 1u);
    EXPECT_EQ(log->of(Call::Piece).size(), 0u);
    EXPECT_EQ(log->of(Call::EventOn)[0].offset, 700u);
}

TEST(Renderer, DoneCountsFramesVoicesAndPublishesAMeasurementAfterASecond) {
    // The renderer measures from when it is made; a machine that holds this
    // thread up for a second before the second stretch sees the measurement
    // come early, and then only what follows is checked.
    const auto made = std::chrono::steady_clock::now();
    Rig rig(stub(std::make_shared<StubLog>(), {.voices = 7}));
    rig.run(1024);
    // One stretch of 1024 frames is not yet enough to count as started; after 2048 it is.
    EXPECT_FALSE(rig.stats->started.load());
    rig.run(1024);
    const bool within_a_second = std::chrono::steady_clock::now() - made < std::chrono::milliseconds(1000);
    EXPECT_TRUE(rig.stats->started.load());
    EXPECT_EQ(rig.stats->rendered_frames.load(), 2048u);
    EXPECT_EQ(rig.stats->sounding_voices.load(), 7u);
    if (within_a_second) {
        const std::lock_guard lock(rig.stats->timing_lock);
        EXPECT_FALSE(rig.stats->timing.has_value());
    }
    // Sleeping past a second makes the next stretch publish a measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(1010));
    rig.run(1024);
    const std::lock_guard lock(rig.stats->timing_lock);
    ASSERT_TRUE(rig.stats->timing.has_value());
    if (within_a_second) {
        // The span covers the three stretches rendered: 3072 / 48000 = 0.064 s.
        EXPECT_NEAR(rig.stats->timing->span, 3072 / kRate, 1e-12);
    }
    EXPECT_EQ(rig.stats->timing->most_engines, 1u);
    EXPECT_GT(rig.stats->timing->worst, 0.0);
    EXPECT_EQ(rig.stats->load_per_mille.load(), rig.stats->timing->load);
}

// Three threads send events and commands while the test thread renders; every event arrives, and
// each sender's events stay in their own order.
TEST(Renderer, SendersOnOtherThreadsNeverStallTheRenderSide) {
    auto log = std::make_shared<StubLog>();
    Rig rig(stub(log));
    constexpr int kPer = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
        senders.emplace_back([events = rig.events, commands = rig.commands, s] {
            for (int i = 0; i < kPer; ++i) {
                const auto key = static_cast<std::uint8_t>(21 + s);
                // Each sender uses its own channel and spaces its events 8 frames apart,
                // alternating press and release.
                events.send({static_cast<std::uint64_t>(i) * 8, static_cast<std::uint8_t>(s),
                             i % 2 ? EventKind::note_off(key) : EventKind::note_on(key, 60)});
                if (i % 500 == 0) commands.send({Cmd::Record{false, 0.0, false}});
            }
        });
    std::size_t seen = 0, looked = 0;
    // Keeps rendering until all 6000 events have reached the engine, scanning only the calls
    // logged since the last check.
    while (seen < 3 * kPer) {
        rig.run(128);
        for (; looked < log->calls.size(); ++looked) seen += log->calls[looked].what == Call::EventOn;
    }
    for (auto& t : senders) t.join();
    // Each sender's events came in its own order.
    std::vector<int> last(3, -1);
    bool ordered = true;
    for (const Call& c : log->of(Call::EventOn)) {
        // Absolute frame of the event: the stretch start plus the offset within it.
        const int n = static_cast<int>(c.frame + c.offset);
        ordered &= n >= last[c.channel];
        last[c.channel] = n;
    }
    EXPECT_TRUE(ordered);
}

// Events and commands beyond a channel's capacity, and scheduled events beyond the heap's fixed
// size, are dropped and counted in dropped_events.
TEST(Renderer, EventsBeyondTheHeapAndFullChannelsAreDroppedAndCounted) {
    auto log = std::make_shared<StubLog>();
    // Room for eight events and two commands.
    auto [events, event_rx] = bounded_channel<Timed>(8);
    auto [commands, command_rx] = bounded_channel<Cmd>(2);
    auto [records, record_rx] = channel<Rec>();
    auto stats = std::make_shared<Stats>();
    Renderer r(stub(log), std::move(event_rx), std::move(command_rx), kRate, stats, std::make_shared<Keys>(),
               Recorder(kRate, records), true);
    // A full channel turns senders away without holding them up.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(events.send({1000, 0, EventKind::sustain(64)}));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(commands.send({Cmd::Record{false, 0.0, false}}));
    r.take();
    r.render(128);
    r.done(128);
    // 20 - 8 events plus 5 - 2 commands found their channel full.
    EXPECT_EQ(stats->dropped_events.load(), 12u + 3u);
    // The heap holds a fixed number of events waiting for their time.
    for (std::size_t i = 8; i < Renderer::kMostScheduled + 4; ++i) r.schedule(1'000'000, 0, EventKind::sostenuto(1));
    r.render(128);
    r.done(128);
    EXPECT_EQ(stats->dropped_events.load(), 12u + 3u + 4u);
    // What was taken plays.
    r.render(1000 - 256 + 1);
    // Only the eight taken events sound; the sostenuto at 1,000,000 is still waiting.
    EXPECT_EQ(log->of(Call::EventOn).size(), 8u);
}

TEST(Renderer, FramesSkippedForSilenceMakeEventsInTheGapLateAndKeepLaterOnesInTime) {
    auto log = std::make_shared<StubLog>();
    Rig rig(stub(log));
    rig.events.send({100, 0, EventKind::note_on(60, 90)});
    rig.events.send({3000, 0, EventKind::note_on(62, 90)});
    rig.renderer->take();
    // skip() moves the clock forward without rendering, and total() includes the skipped frames.
    rig.renderer->skip(2048);  // the device played 2048 frames of silence
    EXPECT_EQ(rig.renderer->total(), 2048u);
    rig.run(1024);
    // Sound counts as started only once 2048 frames were really rendered.
    EXPECT_FALSE(rig.stats->started.load());
    rig.run(1024);
    EXPECT_TRUE(rig.stats->started.load());
    const auto on = log->of(Call::EventOn);
    ASSERT_EQ(on.size(), 2u);
    EXPECT_EQ(on[0].offset, 0u);  // 100 fell in the gap: at once
    EXPECT_EQ(rig.stats->late_events.load(), 1u);
    EXPECT_EQ(on[1].frame + on[1].offset, 3000u - 2048u);  // in time, on the clock that skipped
    // rendered_frames counts the 2048 skipped frames along with the 2048 rendered ones.
    EXPECT_EQ(rig.stats->rendered_frames.load(), 4096u);
}
