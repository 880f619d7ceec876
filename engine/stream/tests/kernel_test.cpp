// The segment renderer on hand-built voices: the vector and plain paths give
// the same lanes bit for bit, and each stage does what it should at its edges.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/stream/kernel.hpp"
#include "engine/stream/attack.hpp"
#include "engine/stream/measuring.hpp"
#include "engine/stream/strand_block.hpp"
#include "engine/stream/tests/kernel_fixture.hpp"

namespace corvalune::stream {
namespace {

using synth::Kernel;
using synth::kBlock;
using synth::Voice;
using test::Draw;
using test::first_difference;
using test::kRate;
using test::make_voice;
using test::PathScope;
using test::VoiceSpec;

// Everything a run leaves behind, to compare two runs bit for bit.
struct Trace {
    // Seven lanes per block, appended in the fixed order of add_block and block after block, so
    // first_difference gives one index into the whole run.
    std::vector<float> lanes;
    // Oscillator states of every voice still alive at the end, then every bank record, in
    // container order; compared with test::same rather than ==.
    std::vector<Cx> states;
    std::size_t voices = 0;
    std::size_t strings = 0;
    std::array<bool, 7> sounded{};  // per lane: some sample was not zero

    // Copies the first n samples of each lane, so n must not exceed any lane's size. The index i
    // follows the initializer list: sounded[0] is partials_left and sounded[6] is feed_exempt.
    void add_block(const synth::Lanes& l, std::size_t n) {
        std::size_t i = 0;
        for (const std::vector<float>* lane : {&l.partials_left, &l.partials_right, &l.feed, &l.knock, &l.strings_left,
                                               &l.strings_right, &l.feed_exempt}) {
            lanes.insert(lanes.end(), lane->begin(), lane->begin() + static_cast<long>(n));
            // Sticky OR: once any sample of a lane is non-zero in any block, that lane stays
            // marked for the rest of the run.
            for (std::size_t k = 0; k < n; ++k) sounded[i] = sounded[i] || (*lane)[k] != 0.0f;
            ++i;
        }
    }
};

// Lanes and counts are only expected, so every mismatch is reported; the state sizes are asserted
// before the loop so it never indexes past the shorter vector.
void expect_same(const Trace& a, const Trace& b) {
    EXPECT_EQ(first_difference(a.lanes, b.lanes), -1);
    EXPECT_EQ(a.voices, b.voices);
    EXPECT_EQ(a.strings, b.strings);
    ASSERT_EQ(a.states.size(), b.states.size());
    for (std::size_t i = 0; i < a.states.size(); ++i) EXPECT_TRUE(test::same(a.states[i], b.states[i])) << i;
}

// Thirty voices of every kind (mono and stereo, less sends, strands with and
// without drift, extras, a voice that releases), a strings bank with rings,
// and pedal and key events splitting the blocks into segments.
Trace run_thirty(bool vector) {
    // Built before anything else so that building the bank, the voices and every render in this
    // run happen on the chosen path; the two runs differ in nothing else.
    PathScope scope(vector);
    const synth::Settings settings = test::kernel_settings();
    Kernel k(kRate, settings);
    k.bank.emplace(test::test_bank());
    // The same seed in both runs, so both runs draw identical voices.
    Draw draw(41);
    // Two rings rung into the bank before any voice exists, so the strings lanes sound from the
    // first block.
    const sympathetic::Ring rings[] = {{{0.01, 1.5, 0.2}, {0.004, 3.0, -0.7}, 220.0, 13.0, 24},
                                       {{0.02, 0.8, 1.2}, {}, 1760.0, 0.0, 70}};
    ring_strings(*k.bank, rings, k.dampers, settings.mics(), kRate);
    // A partial pedal before the voices; each voice's washed_at is set to this openness below, so
    // only later pedal travel counts toward a wash.
    k.dampers.apply(EventKind::sustain(20));
    for (std::size_t i = 0; i < 30; ++i) {
        VoiceSpec s;
        // Keys 5, 7, …, 63, one per voice.
        s.key = 5 + 2 * i;
        s.stereo = i % 3 != 0;
        s.less = i % 2 == 0;
        // Cycles the strand mode 0, 1, 2 so each mode gets ten voices.
        s.strand_mode = static_cast<std::uint32_t>(i % 3);
        s.interaction = i % 4 != 3;
        s.extras = i % 5 < 3;
        // Spreads note-on offsets over the first block, e.g. i = 8 gives 776 % 700 = 76.
        s.start = (i * 97) % 700;
        // i = 0, 7, 14, 21 and 28 damp twenty times faster; these are the voices the count check
        // below 32 expects to be released.
        s.damp_scale = i % 7 == 0 ? 20.0 : 1.0;
        s.partials = 18 + i % 13;
        k.voices.push_back(make_voice(s, draw, settings));
        k.voices.back().washed_at = k.dampers.openness();
    }
    Trace t;
    // Offsets of each block's events (a note-on, pedal moves, releases).
    const std::vector<std::vector<std::size_t>> offsets = {{0, 100, 100, 517, 900}, {1, 8, 9, 1023}, {512}, {},
                                                           {300, 301, 777}, {1000}, {64, 128}, {5}};
    const EventKind events[] = {EventKind::sustain(127), EventKind::note_on(60, 90), EventKind::sustain(64),
                                EventKind::note_off(60), EventKind::sostenuto(100), EventKind::sustain(0),
                                EventKind::note_on(45, 50), EventKind::sustain(30), EventKind::note_off(45),
                                EventKind::sostenuto(0), EventKind::sustain(127), EventKind::sustain(0)};
    std::size_t e = 0;
    for (const std::vector<std::size_t>& block : offsets) {
        k.lanes.clear(kBlock);
        std::size_t pos = 0;
        for (const std::size_t at : block) {
            // Renders only a non-empty stretch before the event; an event at the block's start or
            // at the previous event's offset renders nothing.
            if (at > pos) k.render_segment(pos, at);
            // pos never moves backward, so the next stretch starts where the last event was
            // applied.
            pos = std::max(pos, at);
            // The modulo wraps the event list, so the seventeenth offset gets events[4] again.
            const EventKind ev = events[e++ % std::size(events)];
            k.dampers.apply(ev);
            // The dampers see the note-on first; the voice it adds then starts at the event's own
            // offset within this block.
            if (ev.kind == Kind::NoteOn) {
                VoiceSpec s;
                s.key = ev.key - 21u;
                s.stereo = true;
                s.less = true;
                s.strand_mode = synth::kStrandDrift;
                s.interaction = true;
                s.extras = true;
                s.start = at;
                k.voices.push_back(make_voice(s, draw, settings));
            }
        }
        // The remainder of the block after the last event.
        if (pos < kBlock) k.render_segment(pos, kBlock);
        // A start offset is only meaningful in the block where the voice was added; from the next
        // block on every voice plays from sample 0.
        for (Voice& v : k.voices) v.start = 0;
        t.add_block(k.lanes, kBlock);
    }
    // Collected only after the last block, so the states include every voice added by note-ons and
    // every string the wash added.
    for (const Voice& v : k.voices)
        for (const Osc& o : v.oscs) t.states.push_back(o.state);
    for (const BankRecord& r : k.bank->records()) t.states.push_back(r.osc.state);
    t.voices = k.voices.size();
    t.strings = k.bank->size();
    return t;
}

// The vector path is compared only where the processor has AVX2; elsewhere there is nothing to
// compare.
TEST(KernelPaths, ThirtyVoicesGiveTheSameBits) {
    if (!cpu::has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const Trace v = run_thirty(true);
    const Trace p = run_thirty(false);
    expect_same(v, p);
    // More than 20 and fewer than 32 of the 33 voices remain: some were released, but most still
    // sound.
    EXPECT_GT(v.voices, 20u);
    EXPECT_LT(v.voices, 32u) << "the fast-damped voices were released";
    EXPECT_GT(v.strings, 4u) << "the pedal wash added strings";
    // Each of the seven lanes must have carried sound at some point, so no stage is compared on
    // silence alone.
    for (std::size_t i = 0; i < v.sounded.size(); ++i) EXPECT_TRUE(v.sounded[i]) << "lane " << i;
}

// One voice drawn with seed 42, no bank and untouched dampers; several tests below take their
// voice from here and then edit it.
Kernel single(const VoiceSpec& s, synth::Settings settings = test::kernel_settings()) {
    Kernel k(kRate, settings);
    Draw draw(42);
    k.voices.push_back(make_voice(s, draw, settings));
    return k;
}

// One undamped partial sounds as amp e^(-rate t) sin(2 pi f t + phase); a
// full-kind weight triple (1, 0, 1) puts its cosine phase on the right.
TEST(Segment, APartialSoundsAsADampedSine) {
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        synth::Settings settings = test::kernel_settings();
        Kernel k(kRate, settings);
        // Pedal fully down, so the dampers leave the level at 1 and the partial stays undamped.
        k.dampers.apply(EventKind::sustain(127));
        const Partial p{440.0, 0.25, 3.0, 50.0, 0.7};
        Voice v;
        v.key = 48;
        // Large enough that the age limit cannot retire the voice within one block.
        v.max_age = 100000;
        v.stereo = true;
        // Unit pans, so the lanes carry the two channels unscaled.
        v.pan_left = 1.0f;
        v.pan_right = 1.0f;
        v.oscs.push_back(make_osc(p, {1.0f, 0.0f, 1.0f}, 0.0f, kNoStrand, kRate));
        k.voices.push_back(v);
        k.lanes.clear(kBlock);
        // Rendering in two calls checks that the second call continues the phase and decay where
        // the first left off.
        k.render_segment(0, 500);
        k.render_segment(500, kBlock);
        for (std::size_t i = 0; i < kBlock; i += 37) {
            const double t = static_cast<double>(i) / kRate;
            const double a = p.amp * std::exp(-p.rate * t);
            const double x = 2.0 * std::numbers::pi * p.freq * t + p.phase;
            EXPECT_NEAR(k.lanes.partials_left[i], a * std::sin(x), 2e-6) << i;
            EXPECT_NEAR(k.lanes.partials_right[i], a * std::cos(x), 2e-6) << i;
            // Feed is the mid signal, (left + right) / 2, as in the stereo case of
            // LaneMixPansAndFeeds.
            EXPECT_NEAR(k.lanes.feed[i], 0.5 * a * (std::sin(x) + std::cos(x)), 2e-6) << i;
        }
    }
}

TEST(Segment, EmptyStretchChangesNothing) {
    VoiceSpec s;
    s.extras = true;
    s.strand_mode = synth::kStrandDrift;
    s.interaction = true;
    Kernel k = single(s);
    k.lanes.clear(kBlock);
    const Voice before = k.voices[0];
    // A stretch from 300 to 300 is empty: age, oscillator state and lanes stay as they were, and
    // the rotors are not computed.
    k.render_segment(300, 300);
    ASSERT_EQ(k.voices.size(), 1u);
    EXPECT_EQ(k.voices[0].age, before.age);
    // oscs[3] needs the default spec to give at least four partials.
    EXPECT_TRUE(test::same(k.voices[0].oscs[3].state, before.oscs[3].state));
    EXPECT_FALSE(k.voices[0].rotors_valid);
    for (const float x : k.lanes.partials_left) EXPECT_EQ(x, 0.0f);
}

TEST(Segment, VoiceWaitsForItsStart) {
    VoiceSpec s;
    s.start = 600;
    Kernel k = single(s);
    k.lanes.clear(kBlock);
    k.render_segment(0, 600);
    // Before its start the voice neither ages nor writes into the feed lane.
    EXPECT_EQ(k.voices[0].age, 0u);
    for (const float x : k.lanes.feed) EXPECT_EQ(x, 0.0f);
    k.render_segment(600, kBlock);
    // Age counts only the samples rendered from the start on: kBlock − 600.
    EXPECT_EQ(k.voices[0].age, kBlock - 600);
    EXPECT_EQ(k.lanes.feed[599], 0.0f);
    EXPECT_NE(k.lanes.feed[600], 0.0f) << "it starts at its note-on offset";
}

TEST(Segment, RetiresAVoiceOnceNothingOfItIsLeft) {
    VoiceSpec s;
    s.extras = true;
    Kernel k = single(s);
    Voice& v = k.voices[0];
    v.oscs.clear();
    v.noise.reset();
    // Partials and noise removed and a two-sample knock, so only the residual keeps the voice
    // alive.
    v.knock_len = 2;
    v.residual.resize(1500);
    // The residual still plays: the voice stays until it ends.
    k.lanes.clear(kBlock);
    k.render_segment(0, kBlock);
    // The residual's 1500 samples outlast the first whole block, so the voice stays.
    ASSERT_EQ(k.voices.size(), 1u);
    k.lanes.clear(kBlock);
    k.render_segment(0, 400);
    // The second block's first 400 samples still fall inside the residual, since the voice's age
    // carries on across calls.
    ASSERT_EQ(k.voices.size(), 1u);
    // The residual ends within this stretch, and the voice is retired in this same call.
    k.render_segment(400, 600);
    EXPECT_TRUE(k.voices.empty()) << "retired in the call in which its residual ended";
    // And a voice that reaches its age limit leaves whatever it still has.
    Kernel old = single(VoiceSpec{});
    // A hundred samples reach the age limit, which retires the voice with its partials still
    // sounding.
    old.voices[0].max_age = 100;
    old.lanes.clear(kBlock);
    old.render_segment(0, 100);
    EXPECT_TRUE(old.voices.empty());
}

TEST(Segment, MonoStringsLanesAreEqual) {
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        synth::Settings settings = test::kernel_settings();
        // Zero spread, so the strings bank must write identical left and right lanes on both
        // paths.
        settings.stereo_spread = 0.0;
        Kernel k = single(VoiceSpec{}, settings);
        k.bank.emplace(test::test_bank());
        const sympathetic::Ring rings[] = {{{0.01, 1.5, 0.2}, {0.004, 3.0, -0.7}, 220.0, 13.0, 24}};
        ring_strings(*k.bank, rings, k.dampers, settings.mics(), kRate);
        k.lanes.clear(kBlock);
        k.render_segment(0, 333);
        k.render_segment(333, kBlock);
        EXPECT_EQ(first_difference(k.lanes.strings_left, k.lanes.strings_right), -1);
        // A mid-block sample confirms the lanes are not merely equal because both are silent.
        EXPECT_NE(k.lanes.strings_left[500], 0.0f);
    }
}

TEST(Segment, StringsStageIsTimedOnlyWhileMeasuring) {
    Kernel k = single(VoiceSpec{});
    k.bank.emplace(test::test_bank());
    k.lanes.clear(kBlock);
    k.render_segment(0, kBlock);
    // Without MEASURING the strings stage records no time.
    EXPECT_EQ(k.strings_ns, 0u);
    MEASURING = true;
    k.render_segment(0, kBlock);
    // Reset right away so the timing switch does not carry into later tests.
    MEASURING = false;
    EXPECT_GT(k.strings_ns, 0u);
}

// Level landing, driven by the pedal.
TEST(Level, PedalUpAfterAHoldDropsOnceAndGlides) {
    synth::Settings settings = test::kernel_settings();
    // A zero release floor disables the release cutoff, so the slow voices stay through the forty
    // blocks below.
    settings.release_floor = 0.0f;
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        VoiceSpec slow;
        // Damping a hundred times slower, so the voice outlives the whole test.
        slow.damp_scale = 0.01;
        Kernel k = single(slow, settings);
        k.voices.push_back(k.voices[0]);  // two voices with jobs of one length take the vector glide
        k.dampers.apply(EventKind::sustain(127));
        k.lanes.clear(kBlock);
        k.render_segment(0, kBlock);
        EXPECT_EQ(k.voices[0].level, 1.0f) << "the pedal held: nothing drops";
        EXPECT_EQ(k.voices[0].damped, 0.0f);
        k.dampers.apply(EventKind::sustain(0));
        const float drop = k.settings.damper_drop_gain;
        // Full engagement, 1.0, times 0.7 as the exponent: the target the test computes with the
        // same f32 pow.
        const float want = dm::pow(drop, 1.0f * 0.7f);
        k.lanes.clear(kBlock);
        k.render_segment(0, kBlock);
        EXPECT_EQ(k.voices[0].level_target, want);
        EXPECT_EQ(k.voices[0].damped, 1.0f);
        // After one block the level lies strictly between 1 and the target: it glides rather than
        // jumps.
        EXPECT_GT(k.voices[0].level, want);
        EXPECT_LT(k.voices[0].level, 1.0f);
        // Well after 70 ms the level has landed. (In f32 the glide comes to
        // rest a little over 0.01 % from its target, where one step falls
        // below half a unit in the last place.)
        for (int b = 0; b < 40; ++b) {
            k.lanes.clear(kBlock);
            k.render_segment(0, kBlock);
        }
        ASSERT_EQ(k.voices.size(), 2u);
        EXPECT_NEAR(k.voices[0].level, want, 2.5e-4f * want);
        EXPECT_EQ(k.voices[0].level_target, want) << "the drop applied once";
        // Both copies ran the same glide, so their levels match exactly.
        EXPECT_EQ(k.voices[1].level, k.voices[0].level);
    }
}

TEST(Level, HalfPedalAppliesItsShareAndTheRestLater) {
    Kernel k = single(VoiceSpec{});
    k.dampers.apply(EventKind::sustain(64));
    k.lanes.clear(kBlock);
    k.render_segment(0, 10);
    // The engagement at sustain 64, applied first as its share of the drop.
    const auto half = static_cast<float>(pedal_engagement(64));
    const float drop = k.settings.damper_drop_gain;
    EXPECT_EQ(k.voices[0].level_target, dm::pow(drop, half * 0.7f));
    k.dampers.apply(EventKind::sustain(0));
    k.render_segment(10, 20);
    // Lifting the pedal fully applies the remaining share, multiplied onto the first; the test
    // builds the target as the product of two pows, not one pow of the sum.
    EXPECT_EQ(k.voices[0].level_target, dm::pow(drop, (1.0f - half) * 0.7f) * dm::pow(drop, half * 0.7f));
    k.dampers.apply(EventKind::sustain(127));
    k.render_segment(20, 30);
    // Pressing the pedal again raises nothing: damped stays at 1.
    EXPECT_EQ(k.voices[0].damped, 1.0f) << "lifting again restores nothing";
}

TEST(Level, LandingSnapsWithinAHundredthOfAPercent) {
    std::vector<Voice> voices(2);
    // 0.00004 from 0.5 is 0.008 %, inside the 0.01 % snap band; the second voice, 0.1 away, is
    // not.
    voices[0].level = 0.50004f;
    voices[0].level_target = 0.5f;
    voices[1].level = 0.6f;
    voices[1].level_target = 0.5f;
    std::vector<synth::LandingJob> jobs;
    std::vector<float> ramp;
    // Segment 0–16 with 0.001 as the per-frame glide step, as ramp[0] shows.
    synth::land_levels(voices, Dampers{}, 0, 16, 1.0f, 0.001f, false, jobs, ramp);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(voices[0].level, 0.5f);
    // Gliding 0.001 of the gap per frame, 0.6 loses only about 0.0016 over 16 frames.
    EXPECT_GT(voices[1].level, 0.59f);
    // Sixteen frames for each of the two jobs; the second job's frames start at 16.
    EXPECT_EQ(ramp.size(), 32u);
    EXPECT_EQ(jobs[1].offset, 16u);
    // The snapped voice still gets its job and ramp starting from 0.50004; only its stored level
    // snaps.
    EXPECT_EQ(jobs[0].level_at_start, 0.50004f);
    EXPECT_EQ(ramp[0], (0.5f - 0.50004f) * 0.001f + 0.50004f) << "the first frame carries one glide step";
}

TEST(Release, DampedVoiceFallsBelowTheCutoffThenFades) {
    VoiceSpec s;
    s.damp_scale = 30.0;
    s.extras = true;
    Kernel k = single(s);
    // A long residual keeps the voice in the kernel after its partials are dropped.
    k.voices[0].residual.resize(40000);
    int blocks = 0;
    // Renders until the release gain reaches 0, at most 200 blocks, so a broken release fails
    // instead of looping forever.
    while (!k.voices.empty() && k.voices[0].release != 0.0f && blocks < 200) {
        k.lanes.clear(kBlock);
        k.render_segment(0, kBlock);
        ++blocks;
    }
    ASSERT_EQ(k.voices.size(), 1u) << "the residual keeps the voice";
    const Voice& v = k.voices[0];
    EXPECT_EQ(v.release_target, 0.0f);
    EXPECT_EQ(v.release, 0.0f);
    EXPECT_TRUE(v.oscs.empty());
    EXPECT_LT(blocks, 200);
}

TEST(Release, NoCutoffNeverReleases) {
    VoiceSpec s;
    s.damp_scale = 30.0;
    synth::Settings settings = test::kernel_settings();
    // A zero floor: the fast-damped partials never fall below a cutoff, so no release starts.
    settings.release_floor = 0.0f;
    s.extras = true;
    Kernel k = single(s, settings);
    k.voices[0].residual.resize(40000);
    for (int b = 0; b < 30; ++b) {
        k.lanes.clear(kBlock);
        k.render_segment(0, kBlock);
    }
    ASSERT_FALSE(k.voices.empty());
    EXPECT_EQ(k.voices[0].release_target, 1.0f);
    // With no cutoff the peak stays 0.
    EXPECT_EQ(k.voices[0].peak, 0.0f);
}

TEST(Release, ReleaseGainGlidesToItsTarget) {
    Voice v;
    v.release_target = 0.25f;
    std::vector<float> left(64, 1.0f), scratch(64);
    const synth::Channels ch{left, left, left, left, left};
    // 0.5 per frame: the first frame moves from 1 halfway to 0.25, to 0.625; after 64 frames the
    // remaining gap of 0.75 · 0.5^64 is far inside 0.0001.
    synth::apply_release(v, 0.5f, ch, scratch);
    EXPECT_EQ(left[0], 0.625f) << "one glide step on the first frame";
    EXPECT_EQ(v.release, 0.25f) << "landed within 0.0001: set to the target";
    v.oscs.resize(3);
    v.release_target = 0.0f;
    // A zero target lands the same way and then drops the partials.
    synth::apply_release(v, 0.5f, ch, scratch);
    EXPECT_TRUE(v.oscs.empty()) << "a release reaching 0 drops the partials";
}

// Strands.
VoiceSpec strand_voice(std::uint32_t mode, bool interaction) {
    VoiceSpec s;
    s.strand_mode = mode;
    s.interaction = interaction;
    s.stereo = true;
    s.less = true;
    return s;
}

TEST(Strands, WithoutInteractionGainsGlideToUnity) {
    Kernel k = single(strand_voice(synth::kStrandInteraction, false));
    Voice& v = k.voices[0];
    // Halved gains to see them glide back up.
    v.strand_gain.fill(0.5);
    k.lanes.clear(kBlock);
    k.render_segment(0, 200);
    EXPECT_TRUE(v.rotors_valid);
    for (std::size_t s = 0; s < synth::kStrands; ++s) {
        EXPECT_EQ(v.strand_target[s], 1.0);
        EXPECT_EQ(v.strand_rotor[s].im, 0.0) << "no frequency shift";
        // The gain doubles every 512 samples, so after 200 samples it is 0.5 · 2^(200/512),
        // reaching 1 exactly at 512.
        EXPECT_NEAR(v.strand_gain[s], 0.5 * std::pow(2.0, 200.0 / 512.0), 1e-12);
    }
    k.render_segment(200, kBlock);
    for (std::size_t s = 0; s < synth::kStrands; ++s) {
        EXPECT_EQ(v.strand_gain[s], 1.0);
        // Once at 1, the gain is held there and the rotor stays without rotation.
        EXPECT_EQ(v.strand_rotor[s].re, 1.0) << "at 1 they stay";
    }
}

// A segment cut inside a 512-sample block continues with the block's stored
// targets and rotors: the drift draws once per block, and nothing is
// recomputed until the next block starts.
TEST(Strands, SegmentsInsideABlockKeepItsRotors) {
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        // Cuts inside the strand block that the starting age of 100 ends 412 samples in.
        for (const std::size_t cut : {1u, 200u, 411u}) {
            Kernel k = single(strand_voice(synth::kStrandDrift, true));
            Voice& v = k.voices[0];
            v.age = 100;
            k.lanes.clear(kBlock);
            k.render_segment(0, cut);
            const auto rotors = v.strand_rotor;
            const auto targets = v.strand_target;
            const std::uint64_t seed = v.drift_seed;
            // Rendering on to 412 stays inside the block: no new drift draw, and the stored rotors
            // and targets are kept.
            k.render_segment(cut, 412);
            EXPECT_EQ(v.drift_seed, seed) << cut;
            for (std::size_t s = 0; s < synth::kStrands; ++s) {
                EXPECT_TRUE(test::same(v.strand_rotor[s], rotors[s])) << cut;
                EXPECT_EQ(v.strand_target[s], targets[s]) << cut;
                EXPECT_EQ(v.strand_gain[s], targets[s]) << "the block's end reached: gains at their targets";
            }
            // One sample past 412 enters the next strand block, which draws from the drift seed
            // again.
            k.render_segment(412, 413);
            EXPECT_NE(v.drift_seed, seed) << "the next block draws anew";
        }
    }
}

// Cut at the block boundary, a segment renders exactly as the two chunks of
// one segment would.
TEST(Strands, ACutAtTheBoundaryEqualsTheTwoChunks) {
    for (const bool vector : test::paths()) {
        PathScope scope(vector);
        VoiceSpec s = strand_voice(synth::kStrandDrift, true);
        s.partials = 20;  // strand-bound partials only: the rest would restart its lanes at the cut
        Kernel a = single(s);
        Kernel b = single(s);
        // With age 100, both kernels reach the strand-block boundary 412 samples in, where b is
        // cut.
        a.voices[0].age = b.voices[0].age = 100;
        a.lanes.clear(kBlock);
        b.lanes.clear(kBlock);
        // One call across the boundary must equal the two calls, bit for bit, in lanes and rotors.
        a.render_segment(0, 700);
        b.render_segment(0, 412);
        b.render_segment(412, 700);
        EXPECT_EQ(first_difference(a.lanes.partials_left, b.lanes.partials_left), -1);
        EXPECT_EQ(first_difference(a.lanes.feed_exempt, b.lanes.feed_exempt), -1);
        for (std::size_t k = 0; k < synth::kStrands; ++k)
            EXPECT_TRUE(test::same(a.voices[0].strand_rotor[k], b.voices[0].strand_rotor[k]));
    }
}

TEST(Strands, ASegmentAcrossABoundaryRendersTwoChunks) {
    Kernel k = single(strand_voice(synth::kStrandDrift, true));
    Voice& v = k.voices[0];
    v.age = 100;
    const std::uint64_t seed = v.drift_seed;
    k.lanes.clear(kBlock);
    // 0–700 from age 100 spans the block ending at 412 and the next.
    k.render_segment(0, 700);
    // Two blocks computed: the one ending 412 samples in and the next.
    SplitMix64 twice(seed);
    // The expected seed: 2 · 20 · 16 = 640 SplitMix64 steps from the start, the count this test
    // gives for two blocks.
    for (int i = 0; i < 2 * 20 * 16; ++i) twice.next();
    EXPECT_EQ(v.drift_seed, twice.state());
    EXPECT_GT(v.energy_ref, 0.0) << "fixed at the first block";
    // Age 100 plus the 700 rendered samples.
    EXPECT_EQ(v.age, 800u);
}

TEST(Strands, AFailingInteractionCannotPutNaNIntoTheOutput) {
    // A negative onset and a NaN onset, the two failing cases checked.
    for (const double lift : {-3.0, std::nan("")}) {
        Kernel k = single(strand_voice(synth::kStrandInteraction, true));
        Voice& v = k.voices[0];
        for (auto& o : v.interaction->onset) o = {lift, 0.15};
        k.lanes.clear(kBlock);
        k.render_segment(0, kBlock);
        for (const float x : k.lanes.partials_left) ASSERT_TRUE(std::isfinite(x)) << lift;
        for (std::size_t s = 0; s < synth::kStrands; ++s) {
            // When the interaction fails, the strand target stays at 1 and the output stays
            // finite.
            EXPECT_EQ(v.strand_target[s], 1.0) << "the strand keeps its gain";
            EXPECT_TRUE(std::isfinite(v.strand_rotor[s].re));
        }
    }
}

TEST(Strands, AStrandIndexOutOfRangeStopsTheProgram) {
    Kernel k = single(strand_voice(synth::kStrandInteraction, false));
    // Index 20 on the fifth oscillator, which needs the spec to give at least five; the death
    // message must name the strand.
    k.voices[0].oscs[4].strand = 20;
    k.lanes.clear(kBlock);
    EXPECT_DEATH(k.render_segment(0, 64), "strand 20");
}

// Attack shaping and the extras, stage by stage.
struct Buffers {
    std::vector<float> left = std::vector<float>(64, 1.0f);
    std::vector<float> right = std::vector<float>(64, 1.0f);
    std::vector<float> left_only = std::vector<float>(64, 0.0f);
    std::vector<float> right_only = std::vector<float>(64, 0.0f);
    std::vector<float> less = std::vector<float>(64, 1.0f);
    std::vector<float> lane_l = std::vector<float>(64, 0.0f);
    std::vector<float> lane_r = std::vector<float>(64, 0.0f);
    std::vector<float> feed = std::vector<float>(64, 0.0f);
    std::vector<float> knock = std::vector<float>(64, 0.0f);
    std::vector<float> exempt = std::vector<float>(64, 0.0f);
    // Built over the members, which the stage functions write through; the Buffers object must
    // outlive them.
    synth::Channels ch() { return {left, right, left_only, right_only, less}; }
    synth::VoiceLanes lanes() { return {lane_l, lane_r, feed, knock, exempt}; }
};

TEST(Attack, ShapingAndImpactSend) {
    Voice v;
    v.stereo = true;
    v.less_send = true;
    v.fade_len = 40;
    v.impact_gain = 0.5f;
    v.contact_len = 10;
    v.impact_tau = 20.0;
    Buffers b;
    synth::shape_attack(v, b.ch(), b.knock);
    EXPECT_EQ(b.left[0], 0.0f);
    // A 40-sample fade at sample 20 gives 0.5 on each shaped channel.
    EXPECT_EQ(b.left[20], 0.5f) << "half way through the fade";
    EXPECT_EQ(b.right[20], 0.5f);
    EXPECT_EQ(b.less[20], 0.5f);
    EXPECT_EQ(b.left[40], 1.0f) << "the fade has ended";
    EXPECT_GT(b.knock[5], 0.0f) << "the held-back part goes to the knock lane";
    // The contact window keeps sample 0 of the knock lane at zero.
    EXPECT_EQ(b.knock[0], 0.0f) << "nothing while the contact window is closed";
    // No fade and no rise: nothing shaped, nothing sent.
    Voice plain;
    plain.impact_gain = 0.5f;
    Buffers c;
    synth::shape_attack(plain, c.ch(), c.knock);
    EXPECT_EQ(c.left[0], 1.0f);
    EXPECT_EQ(c.knock[0], 0.0f);
}

TEST(Attack, KnockPulsePeaksHalfWay) {
    Voice v;
    v.knock_len = 40;
    v.knock_amp = 0.3;
    std::vector<float> knock(64, 0.0f);
    synth::add_knock(v, knock);
    // A 40-sample pulse peaks at sample 20 with knock_amp and is zero at both ends.
    EXPECT_EQ(knock[20], 0.3f);
    EXPECT_EQ(knock[0], 0.0f);
    EXPECT_EQ(knock[40], 0.0f);
    EXPECT_LT(knock[10], 0.3f);
}

TEST(Attack, ResidualSharesAndChannels) {
    Voice v;
    v.stereo = true;
    v.pan_left = 1.25f;
    v.pan_right = 0.5f;
    // Three samples, so sample 3 already lies past the end.
    v.residual = {0.5f, 0.25f, 0.125f};
    {
        Buffers b;
        synth::add_residual(v, b.ch(), 1.0f, b.lanes());
        EXPECT_EQ(b.left[0], 1.0f) << "w = 1: only the voice lanes";
        // w = 1 sends all to the voice lanes, panned: 0.5 · 1.25.
        EXPECT_EQ(b.lane_l[0], 0.5f * 1.25f);
        EXPECT_EQ(b.lane_r[1], 0.25f * 0.5f) << "no second channel: the first on both";
        EXPECT_EQ(b.lane_l[3], 0.0f) << "ends with the residual";
    }
    {
        Buffers b;
        synth::add_residual(v, b.ch(), 0.0f, b.lanes());
        // w = 0 adds to the channels unpanned: 1 + 0.5 on the left, 1 + 0.25 on the right.
        EXPECT_EQ(b.left[0], 1.5f) << "w = 0: only the channels";
        EXPECT_EQ(b.right[1], 1.25f);
        EXPECT_EQ(b.lane_l[0], 0.0f);
    }
    v.residual_second = {-1.0f, -1.0f};
    Buffers b;
    v.age = 1;
    // At age 1 the right channel reads residual_second[1] = −1, giving 1 − 1 = 0, and its two
    // samples end at frame 1.
    synth::add_residual(v, b.ch(), 0.0f, b.lanes());
    EXPECT_EQ(b.right[0], 0.0f) << "read at the voice's age from the second channel";
    EXPECT_EQ(b.right[1], 1.0f) << "ends with the shorter channel";
}

TEST(Attack, NoiseSplitOverSegmentsEqualsOneRender) {
    const Noise start = Noise::from_burst({0.05, 3000.0, 0.004}, 1.0, 0.002, 0.001, 1234, kRate);
    // Eight times the 0.004 time constant, in samples.
    ASSERT_EQ(start.length, static_cast<std::uint64_t>(8 * 0.004 * kRate));
    Noise whole = start, parts = start;
    std::vector<float> a(2000, 0.0f), b(2000, 0.0f);
    whole.add(a, 0, kRate);
    parts.add(std::span<float>(b).first(123), 0, kRate);
    // Each piece is given its own start offset, so the three renders together cover 0–2000 with no
    // gap.
    parts.add(std::span<float>(b).subspan(123, 1000), 123, kRate);
    parts.add(std::span<float>(b).subspan(1123), 1123, kRate);
    EXPECT_EQ(first_difference(a, b), -1);
    EXPECT_NE(a[start.length - 1], 0.0f);
    // Requires the burst to end inside the 2000-sample buffer.
    EXPECT_EQ(a[start.length], 0.0f) << "ends at its length";
}

TEST(Attack, LaneMixPansAndFeeds) {
    Voice v;
    v.pan_left = 1.25f;
    v.pan_right = 0.5f;
    v.less_send = true;
    Buffers b;
    b.left[0] = 0.5f;
    synth::mix_lanes(v, b.ch(), b.lanes());
    // Mono: both voice lanes take the left channel, panned: 0.5 · 1.25 = 0.625 and 0.5 · 0.5 =
    // 0.25.
    EXPECT_EQ(b.lane_l[0], 0.625f);
    EXPECT_EQ(b.lane_r[0], 0.25f);
    EXPECT_EQ(b.feed[0], 0.5f) << "mono: the whole signal feeds the soundboard";
    // With the less send, the less channel's 1.0 goes to the exempt lane.
    EXPECT_EQ(b.exempt[0], 1.0f);
    v.stereo = true;
    Buffers s;
    s.right[0] = 0.5f;
    synth::mix_lanes(v, s.ch(), s.lanes());
    // Stereo feed is the mid: (1 + 0.5) / 2.
    EXPECT_EQ(s.feed[0], 0.75f) << "stereo: the mid signal";
}

// The pedal wash.
TEST(Wash, OncePerTenthOfPedalTravel) {
    Kernel k(kRate, test::kernel_settings());
    k.bank.emplace(test::test_bank());
    Draw draw(43);
    for (const std::size_t key : {27u, 31u, 34u}) {
        VoiceSpec s;
        s.key = key;
        k.voices.push_back(make_voice(s, draw, k.settings));
    }
    k.lanes.clear(kBlock);
    k.render_segment(0, 100);
    // Pedal up, so no voice is washed into the bank.
    EXPECT_EQ(k.bank->size(), 0u) << "pedal up: nothing to wash";
    k.dampers.apply(EventKind::sustain(127));
    k.render_segment(100, 200);
    const std::size_t after_one = k.bank->size();
    EXPECT_GT(after_one, 0u);
    // Full travel in one move gives one wash per voice, noting openness 1.
    for (const Voice& v : k.voices) EXPECT_EQ(v.washed_at, 1.0f) << "each voice washed once";
    k.render_segment(200, 300);
    EXPECT_EQ(k.bank->size(), after_one) << "no further travel, no further wash";

    // In small steps: a wash for every 0.1 of openness.
    Kernel s(kRate, test::kernel_settings());
    s.bank.emplace(test::test_bank());
    VoiceSpec one;
    one.key = 27;
    s.voices.push_back(make_voice(one, draw, s.settings));
    s.lanes.clear(kBlock);
    int washes = 0;
    float last = s.voices[0].washed_at;
    // Thirty-two pedal steps of 4 from 0 to 124, each followed by a short render; washes come only
    // after more than 0.1 of travel since the last.
    for (int p = 0; p <= 127; p += 4) {
        s.dampers.apply(EventKind::sustain(static_cast<std::uint8_t>(p)));
        s.render_segment(0, 8);
        if (s.voices[0].washed_at != last) {
            ++washes;
            EXPECT_GT(s.voices[0].washed_at - last, 0.1f);
            last = s.voices[0].washed_at;
        }
    }
    // Between five and ten washes over the travel, each more than 0.1 beyond the previous one.
    EXPECT_GE(washes, 5);
    EXPECT_LE(washes, 10);
}

TEST(Wash, OffOrWithoutABankOnlyNotesTheOpenness) {
    synth::Settings off = test::kernel_settings();
    // Rebuilt resonance turned off: the voice still notes the openness, but nothing enters the
    // bank.
    off.rebuilt_resonance = false;
    Kernel k = single(VoiceSpec{}, off);
    k.bank.emplace(test::test_bank());
    k.dampers.apply(EventKind::sustain(127));
    k.lanes.clear(kBlock);
    k.render_segment(0, 64);
    EXPECT_EQ(k.voices[0].washed_at, 1.0f);
    EXPECT_EQ(k.bank->size(), 0u);
}

}  // namespace
}  // namespace corvalune::stream
