// The whole-song renderer: the note list and damper histories of the event
// pass under sustain and sostenuto, the damper segments of a note's window,
// the equal-power pan on a one-note render with every later stage off, the
// same bits on one and many pool threads and on the plain path, and the
// lengths it refuses or caps.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "app/legacy/legacy.hpp"
#include "engine/dsp/eq.hpp"
#include "engine/util/cpu.hpp"

using namespace corvalune;
using render::Change;
using render::DamperSegment;
using stream::Event;
using stream::EventKind;

namespace {

// Keys are indexed from MIDI note 21, so kC4 is index 39 and kE4 is index 43; these index
// History::dampers.
constexpr std::size_t kC4 = 60 - 21;
constexpr std::size_t kE4 = 64 - 21;

Event at(double time, EventKind kind) { return Event{kind, time, 0}; }

midi::Performance performance(std::vector<Event> events) {
    midi::Performance p;
    p.events = std::move(events);
    return p;
}

// Runs the render inside a TBB arena capped at `threads`, so the pool size is fixed for the
// comparisons below. A failed render records a test failure and returns a default Rendered.
Rendered render_in_arena(int threads, const midi::Performance& p, const Params& params,
                         const render::RenderSpec& spec) {
    tbb::task_arena arena(threads);
    Rendered out;
    arena.execute([&] {
        Result<Rendered> r = render::render(p, params, spec);
        EXPECT_TRUE(r.ok()) << r.error();
        if (r.ok()) out = std::move(r).value();
    });
    return out;
}

// Forces the plain (non-vector) path for its scope. The destructor restores it even when an ASSERT
// leaves the test early, so later tests still take the vector path.
struct Plain {
    Plain() { cpu::force_plain(true); }
    ~Plain() { cpu::force_plain(false); }
};

}  // namespace

// Expected results traced from these events: soft 90 is down at 0.1, so only the first note is
// soft, because soft 20 lifts the pedal before 0.3. Sustain 64 counts as down and 63 as up. The
// repeated 127 and level_db add no change.
TEST(LegacyEvents, TheNoteListKeepsTheSoftPedalAndTheSustainItsChanges) {
    const std::vector<Event> events = {
        at(0.0, EventKind::soft(90)),          at(0.1, EventKind::note_on(60, 80)),
        at(0.2, EventKind::soft(20)),          at(0.3, EventKind::note_on(64, 70)),
        at(0.4, EventKind::sustain(64)),       at(0.5, EventKind::sustain(127)),  // already down
        at(0.6, EventKind::level_db(-3.0f)),   at(0.7, EventKind::sustain(63)),
        at(0.8, EventKind::note_off(60)),      at(0.9, EventKind::note_off(60)),  // not below 0
        at(1.0, EventKind::note_on(60, 100)),
    };
    const render::History h = render::event_pass(events);
    EXPECT_EQ(h.notes, (std::vector<render::Note>{{0.1, 60, 80, true}, {0.3, 64, 70, false}, {1.0, 60, 100, false}}));
    EXPECT_EQ(h.sustain, (std::vector<Change>{{0.4, true}, {0.7, false}}));
    // C4's damper lifts at each note-on and falls at the first note-off at 0.8, since sustain went
    // up at 0.7. The second note-off at 0.9 finds no held note and adds nothing.
    EXPECT_EQ(h.dampers[kC4], (std::vector<Change>{{0.1, false}, {0.8, true}, {1.0, false}}));
    // An unplayed key follows the sustain pedal alone.
    EXPECT_EQ(h.dampers[0], (std::vector<Change>{{0.4, false}, {0.7, true}}));
}

// Each case gives the history, the key, the note's strike time and the window length, with the
// segments expected back. Segment times are in seconds from note_time, not from the song's start.
TEST(LegacyEvents, DamperSegmentsUnderSustainAndSostenuto) {
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::size_t key;
        double note_time, window;
        std::vector<DamperSegment> segments;
    };
    // In the third case the note is struck at 1 with the pedal already down, so its window 0..3 is
    // one lifted segment. In the fifth case E4's release at 1.2 shows as 0.6 from its strike.
    const std::vector<Case> cases = {
        {"released without pedals",
         {at(0, EventKind::note_on(60, 90)), at(1, EventKind::note_off(60))},
         kC4, 0.0, 5.0, {{0, 1, false}, {1, 5, true}}},
        {"released under the sustain pedal: lifted until the pedal goes up",
         {at(0, EventKind::note_on(60, 90)), at(0.5, EventKind::sustain(100)), at(1, EventKind::note_off(60)),
          at(2, EventKind::sustain(0))},
         kC4, 0.0, 5.0, {{0, 2, false}, {2, 5, true}}},
        {"the pedal down before the note and up after the window",
         {at(0, EventKind::sustain(127)), at(1, EventKind::note_on(60, 90)), at(1.5, EventKind::note_off(60)),
          at(9, EventKind::sustain(0))},
         kC4, 1.0, 3.0, {{0, 3, false}}},
        {"held when the sostenuto goes down: lifted until it goes up",
         {at(0, EventKind::note_on(60, 90)), at(0.5, EventKind::sostenuto(127)), at(1, EventKind::note_off(60)),
          at(3, EventKind::sostenuto(10))},
         kC4, 0.0, 5.0, {{0, 3, false}, {3, 5, true}}},
        {"pressed after the sostenuto went down: not held by it, even when it is pressed again",
         {at(0, EventKind::note_on(60, 90)), at(0.5, EventKind::sostenuto(127)), at(0.6, EventKind::note_on(64, 90)),
          at(0.8, EventKind::sostenuto(100)), at(1.2, EventKind::note_off(64)), at(3, EventKind::sostenuto(0))},
         kE4, 0.6, 5.0, {{0, 0.6, false}, {0.6, 5, true}}},
        {"struck again while sounding: the second note's window starts lifted",
         {at(0, EventKind::note_on(60, 90)), at(1, EventKind::note_off(60)), at(2, EventKind::note_on(60, 90)),
          at(2.5, EventKind::note_off(60))},
         kC4, 0.0, 4.0, {{0, 1, false}, {1, 2, true}, {2, 2.5, false}, {2.5, 4, true}}},
        {"a window cut before the release",
         {at(0, EventKind::note_on(60, 90)), at(1, EventKind::note_off(60))},
         kC4, 0.0, 0.75, {{0, 0.75, false}}},
        {"an empty window", {at(0, EventKind::note_on(60, 90))}, kC4, 0.0, 0.0, {{0, 0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const render::History h = render::event_pass(c.events);
        // damper_segments slices one key's change list to [note_time, note_time + window]. The
        // empty window still yields one zero-length segment.
        const std::vector<DamperSegment> got = render::damper_segments(h.dampers[c.key], c.note_time, c.window);
        ASSERT_EQ(got.size(), c.segments.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Compared to a tolerance because expected times come from differences of doubles,
            // such as 1.2 - 0.6.
            EXPECT_NEAR(got[i].begin, c.segments[i].begin, 1e-12) << i;
            EXPECT_NEAR(got[i].end, c.segments[i].end, 1e-12) << i;
            EXPECT_EQ(got[i].damped, c.segments[i].damped) << i;
        }
    }
}

TEST(LegacyRender, EqualPowerPanOnAOneNoteRenderWithEveryLaterStageOff) {
    // pan_gains puts unity on both sides at the centre and √2 on one side at ±0.5, so l² + r² is 2
    // at each of the three points checked.
    const auto [l0, r0] = render::pan_gains(-0.5);
    EXPECT_NEAR(l0, std::numbers::sqrt2, 1e-15);
    EXPECT_NEAR(r0, 0.0, 1e-15);
    const auto [l1, r1] = render::pan_gains(0.0);
    EXPECT_NEAR(l1, 1.0, 1e-15);
    EXPECT_NEAR(r1, 1.0, 1e-15);
    const auto [l2, r2] = render::pan_gains(0.5);
    EXPECT_NEAR(l2, 0.0, 1e-15);
    EXPECT_NEAR(r2, std::numbers::sqrt2, 1e-15);

    Params params;
    // Zeroing body, soundboard and reverb and leaving the equaliser flat leaves the output as the
    // panned voice plus the knock. That lets it be checked sample by sample.
    for (const char* knob : {"body", "soundboard", "reverb_amount"}) ASSERT_TRUE(params.set(knob, 0.0).ok());
    const double rate = 48000.0;
    // Eq::create gives nothing for flat settings, so no equaliser stage runs.
    ASSERT_FALSE(eq::Eq::create(params.resolved().values, rate));  // flat by default

    // The fields are a tail of 1 s, seed 5, a 48 kHz rate and Draft quality. The note is released
    // at 0.5, so its window runs to 1.5, as in the segments below.
    const render::RenderSpec spec{1.0, 5, 48000, QualityLevel::Draft};
    const midi::Performance song = performance({at(0, EventKind::note_on(45, 100)), at(0.5, EventKind::note_off(45))});
    const Rendered r = render_in_arena(2, song, params, spec);
    EXPECT_EQ(r.notes, 1u);

    // The note as the renderer makes it: the first note's seed, the window to
    // the end of the tail, the damper down at the release.
    const Model model(params.resolved(), rate, spec.seed);
    // Rebuilds the same note through Model with the seed the renderer gives its first note. The
    // check that follows confirms the oscillator count matches.
    const NoteSpec note = model.note(45, 100, false, note_detail(QualityLevel::Draft), spec.seed * 1099511628211ULL);
    EXPECT_EQ(r.oscillators, note.partials.size());
    const DamperSegment segments[] = {{0.0, 0.5, false}, {0.5, 1.5, true}};
    const std::vector<float> v = render::render_voice(note, segments, rate, spec.seed * 1099511628211ULL);
    const auto [gl, gr] = render::pan_gains(note.pan);
    // The renderer's fixed 0.08 scale times the output gain in dB converted to linear.
    const double gain = 0.08 * std::pow(10.0, params.resolved().output_gain_db() / 20.0);
    // The knock pulse lasts at least 2 samples, so the half-sine below never divides by zero or
    // one.
    const auto knock_length = static_cast<std::size_t>(std::max(std::lround(note.knock_time * rate), 2L));

    // The render must hold at least the 0.5 s held part (24000 samples) and stay within the
    // voice's own length.
    ASSERT_GE(r.left.size(), 24000u);
    ASSERT_LE(r.left.size(), v.size());
    double err = 0.0;
    double level = 0.0;
    for (std::size_t i = 0; i < r.left.size(); ++i) {
        // A half-sine knock of knock_level, mixed at 0.15 into both channels without panning.
        const double knock = i < knock_length ? note.knock_level * std::sin(std::numbers::pi * i / knock_length) : 0.0;
        err = std::max({err, std::fabs(r.left[i] - gain * (gl * v[i] + 0.15 * knock)),
                        std::fabs(r.right[i] - gain * (gr * v[i] + 0.15 * knock))});
        level = std::max(level, std::fabs(static_cast<double>(r.left[i])) + std::fabs(r.right[i]));
    }
    EXPECT_GT(level, 1e-3);
    // The error bound is relative to the peak level, which must itself be audible.
    EXPECT_LT(err, 1e-6 * level);
}

TEST(LegacyRender, TheSameBitsOnOneAndEightPoolThreadsAndOnThePlainPath) {
    // More than one batch of notes, pedals, and every stage on: the Final
    // quality's strings, body, soundboard, an equaliser and a modelled room.
    std::vector<Event> events;
    events.push_back(at(0.0, EventKind::sustain(127)));
    // The key cycles through 40 keys from 60 and the velocity rises from 40. Each note starts 10
    // ms after the last and is released 5 ms later.
    for (int i = 0; i < 70; ++i) {
        const double t = 0.01 * i;
        const auto key = static_cast<std::uint8_t>(60 + (i * 7) % 40);
        events.push_back(at(t, EventKind::note_on(key, static_cast<std::uint8_t>(40 + i))));
        events.push_back(at(t + 0.005, EventKind::note_off(key)));
    }
    events.push_back(at(0.1, EventKind::sostenuto(127)));
    events.push_back(at(0.2, EventKind::sustain(0)));
    // A stable sort keeps pushed order among events with equal times, so the input order is the
    // same on every run.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    const midi::Performance song = performance(events);

    Params params;
    ASSERT_TRUE(params.set("eq_1k", 3.0).ok());
    ASSERT_TRUE(params.set("reverb_amount", 0.3).ok());
    const render::RenderSpec spec{0.1, 11, 48000, QualityLevel::Final};
    const Rendered one = render_in_arena(1, song, params, spec);
    const Rendered eight = render_in_arena(8, song, params, spec);
    EXPECT_EQ(one.notes, 70u);
    EXPECT_GT(one.peak_dbfs, -40.0);
    // Exact vector equality: the output must be bit-identical whatever the thread count.
    EXPECT_EQ(one.left, eight.left);
    EXPECT_EQ(one.right, eight.right);
    EXPECT_EQ(one.oscillators, eight.oscillators);
    {
        const Plain force;
        // The plain kernels on a third thread count must give the same bits as well.
        const Rendered plain = render_in_arena(3, song, params, spec);
        EXPECT_EQ(one.left, plain.left);
        EXPECT_EQ(one.right, plain.right);
    }
}

TEST(LegacyRender, LengthsItRendersCapsAndRefuses) {
    const Params params;
    // No events: a tail of silence, which the finish trims to nothing.
    const Rendered silent = render_in_arena(2, performance({}), params, {2.0, 1, 48000, QualityLevel::Draft});
    EXPECT_TRUE(silent.left.empty());
    EXPECT_EQ(silent.notes, 0u);
    EXPECT_EQ(silent.peak_dbfs, -std::numeric_limits<double>::infinity());

    // A tail of 0 ends the render at the last event, which may be a pedal.
    const midi::Performance song = performance(
        {at(0, EventKind::note_on(60, 90)), at(0.2, EventKind::note_off(60)), at(0.4, EventKind::sustain(0))});
    // At 8000 Hz the last event at 0.4 s gives 3200 samples, and rounding may add one more.
    const Rendered cut = render_in_arena(2, song, params, {0.0, 1, 8000, QualityLevel::Draft});
    EXPECT_GE(cut.left.size(), 3200u);
    EXPECT_LE(cut.left.size(), 3201u);

    // An endless tail renders until the piano is silent.
    const Rendered endless = render_in_arena(
        2, song, params, {std::numeric_limits<double>::infinity(), 1, 8000, QualityLevel::Draft});
    // An infinite tail still stops: more than 1 s, but under the 121 s this test allows.
    EXPECT_GT(endless.left.size(), 8000u);
    EXPECT_LT(endless.duration_seconds, 121.0);

    // A song longer than memory is refused before anything is allocated.
    const midi::Performance far = performance({at(0, EventKind::note_on(60, 90)), at(1e13, EventKind::note_off(60))});
    const Result<Rendered> refused = render::render(far, params, {15.0, 1, 48000, QualityLevel::Draft});
    ASSERT_FALSE(refused.ok());
    // rfind from position 0 checks that the error starts with this prefix.
    EXPECT_EQ(refused.error().rfind("the render would be ", 0), 0u) << refused.error();
}
