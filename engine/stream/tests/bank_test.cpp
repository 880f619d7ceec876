/*
 * Tests of the strings bank: how added partials become records (merging those of equal frequency
 * and rate bit for bit), how ring_strings turns a note's rings into records with cancelling twins,
 * and how rendering follows a Dampers state through pedal and key changes. Every test builds a
 * fresh bank from make_bank, sets a Dampers with EventKinds, adds or rings strings, renders one or
 * more segments and then reads records(), keys() and find(). The vector and plain render paths are
 * compared sample for sample, and the tests that check outputs run on both paths.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/stream/bank.hpp"
#include "engine/stream/tests/paths.hpp"
#include "engine/util/dmath.hpp"

namespace corvalune::stream {
namespace {

using sympathetic::Component;
using sympathetic::Ring;
using sympathetic::StringTable;
using sympathetic::TableString;
using test::first_difference;
using test::PathScope;

constexpr double kRate = 48000.0;

// The bank's table holds 18 strings, one for every fifth key index from 0 to 85, tuned to
// 27.5·2^(k/12): k = 0 gives 27.5 Hz and k = 60 gives 880 Hz. Each key index has a sensitivity of
// 0.8, except index 10, which is set to 0 for the case in PedalSequences where nothing drops.
Bank make_bank() {
    std::vector<TableString> strings;
    for (std::size_t k = 0; k < 88; k += 5)
        strings.push_back({27.5 * std::pow(2.0, static_cast<double>(k) / 12.0), k, 0.5, 10.0});
    std::vector<float> sens(88, 0.8f);
    sens[10] = 0.0f;
    return Bank(StringTable(std::move(strings)), std::move(sens));
}

// Uses the same drop of 0.05 as PedalSequences, so the targets worked out there also hold for the
// renders that use this pass.
BankPass pass_for(const Dampers& d, bool stereo, bool vector) {
    return {&d, 0.05f, 0.002f, stereo, vector};
}

TEST(BankAdd, MergesEqualFrequencyAndRateBitForBit) {
    Bank bank = make_bank();
    const Weights w{1.2f, 0.6f, 0.3f};
    // The record's state starts at amp·(cos phase, sin phase), here 0.5·(cos 0.3, sin 0.3). The
    // record is keyed by its frequency (220) and rate (1.0). With default spread the weights are
    // stored as given, and the record has no strand.
    bank.add({220.0, 0.5, 1.0, 8.0, 0.3}, Hold::key_string(4), w, 0.25f, kRate);
    ASSERT_EQ(bank.size(), 1u);
    const BankRecord& r = bank.records()[0];
    EXPECT_TRUE(test::same(r.osc.state, Cx{0.5 * dm::cos(0.3), 0.5 * dm::sin(0.3)}));
    EXPECT_EQ(r.hold, Hold::key_string(4));
    EXPECT_EQ(r.landing.damped, 0.25f);
    EXPECT_EQ(r.osc.left_gain, 1.2f);
    EXPECT_EQ(r.osc.strand, kNoStrand);
    EXPECT_EQ(r.osc.less_gain, 0.0f);

    // Same frequency and rate: merged, keeping hold and weights, taking the
    // new damping.
    const Cx before = r.osc.state;
    // Same frequency and rate: the new state is 0.2·(cos 1.1, sin 1.1) negated plus the old state
    // times its landing gain, which is still 1. The first add's hold and weights stay; this call's
    // damped value of 0.5 replaces 0.25.
    bank.add({220.0, -0.2, 1.0, 99.0, 1.1}, Hold::free(), Weights{}, 0.5f, kRate);
    ASSERT_EQ(bank.size(), 1u);
    EXPECT_TRUE(test::same(bank.records()[0].osc.state,
                           Cx{-0.2 * dm::cos(1.1) + 1.0 * before.re, -0.2 * dm::sin(1.1) + 1.0 * before.im}));
    EXPECT_EQ(bank.records()[0].hold, Hold::key_string(4));
    EXPECT_EQ(bank.records()[0].osc.left_gain, 1.2f);
    EXPECT_EQ(bank.records()[0].landing.damped, 0.5f);

    // One bit of frequency or rate apart: a string of its own.
    bank.add({std::nextafter(220.0, 300.0), 0.5, 1.0, 8.0, 0.3}, Hold::free(), w, 0.0f, kRate);
    bank.add({220.0, 0.5, std::nextafter(1.0, 2.0), 8.0, 0.3}, Hold::free(), w, 0.0f, kRate);
    EXPECT_EQ(bank.size(), 3u);
    EXPECT_EQ(bank.find(220.0, 1.0), std::optional<std::size_t>(0));
}

TEST(BankAdd, FoldsTheOldGainIntoTheMergedState) {
    Bank bank = make_bank();
    Dampers d;
    d.apply(EventKind::sustain(127));
    // The string is added while the pedal is down, so it starts at full gain. Lifting the pedal
    // then lowers its target.
    bank.add({300.0, 0.5, 1.0, 8.0, 0.0}, Hold::key_string(20), Weights{}, 0.0f, kRate);
    // The pedal comes up: the string's target drops and its gain glides.
    d.apply(EventKind::sustain(0));
    std::vector<float> left(64, 0.0f), right(64, 0.0f);
    // A single 64-frame segment moves the gain toward the lower target without reaching it. The
    // two ASSERTs below check this, so the merge is tested mid-glide.
    bank.render(pass_for(d, false, false), left, right);
    const BankRecord r = bank.records()[0];
    ASSERT_NE(r.landing.gain, 1.0f);
    ASSERT_NE(r.landing.gain, r.landing.target);
    // The merge folds the current gain g into the old state, giving 0.1·(1, 0) + g·old. It then
    // resets gain and target to 1 and takes this call's damped value of 1.0.
    bank.add({300.0, 0.1, 1.0, 8.0, 0.0}, Hold::free(), Weights{}, 1.0f, kRate);
    const BankRecord& m = bank.records()[0];
    const double g = r.landing.gain;
    EXPECT_TRUE(test::same(m.osc.state, Cx{0.1 * dm::cos(0.0) + g * r.osc.state.re, 0.1 * dm::sin(0.0) + g * r.osc.state.im}));
    EXPECT_EQ(m.landing.gain, 1.0f);
    EXPECT_EQ(m.landing.target, 1.0f);
    EXPECT_EQ(m.landing.damped, 1.0f);
}

TEST(RingStrings, TableOfRings) {
    struct Case {
        const char* name;
        Ring ring;
        bool key_down;
        std::size_t records;
        Hold hold;
        float damped;
    };
    const Component c0{0.01, 1.5, 0.2};
    const Component c1{0.004, 3.0, -0.7};
    // Two components summing below 1e-5 give no records; 4e-6 + 5e-6 = 9e-6 is such a case. A
    // zero-amplitude component adds no own partial, and its twin share adds nothing. A damped rate
    // of 0 gives a free string, and a key that is down or above index 67 leaves damped at 0.
    const Case cases[] = {
        {"two components: own partials and one shared twin", {c0, c1, 330.0, 12.0, 30}, false, 3, Hold::key_string(30), 1.0f},
        {"below 1e-5 in sum adds nothing", {{4e-6, 1.0, 0.0}, {5e-6, 2.0, 0.0}, 330.0, 12.0, 30}, false, 0, {}, 0.0f},
        {"a component of zero amplitude adds nothing", {c0, {0.0, 3.0, 0.0}, 330.0, 12.0, 30}, false, 2,
         Hold::key_string(30), 1.0f},
        {"no damped rate: a free string", {c0, c1, 2000.0, 0.0, 75}, false, 3, Hold::free(), 0.0f},
        {"a held key is not damped", {c0, c1, 330.0, 12.0, 30}, true, 3, Hold::key_string(30), 0.0f},
        {"a key above index 67 is not damped", {c0, c1, 1500.0, 12.0, 70}, false, 3, Hold::key_string(70), 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bank bank = make_bank();
        Dampers d;  // pedal up: engagement 1
        // ring.key is a key index from 0 to 87. Adding 21 gives the note number that holds that
        // key down.
        if (c.key_down) d.apply(EventKind::note_on(static_cast<std::uint8_t>(c.ring.key + 21), 80));
        const Ring rings[] = {c.ring};
        ring_strings(bank, rings, d, MicSettings{}, kRate);
        ASSERT_EQ(bank.size(), c.records);
        for (std::size_t i = 0; i < bank.size(); ++i) {
            const BankRecord& r = bank.records()[i];
            EXPECT_EQ(r.hold, c.hold);
            EXPECT_EQ(r.landing.damped, c.damped);
            EXPECT_EQ(r.osc.left_gain, 1.0f) << "no spread: centred";
            EXPECT_EQ(r.osc.right_sin, 1.0f);
            EXPECT_EQ(r.osc.right_cos, 0.0f);
        }
        if (c.records >= 2) {
            // The component's own partial and its twin of negated amplitude
            // (the two components' twins share a record), so the ring rises
            // from zero.
            const auto own = bank.find(c.ring.freq, c.ring.c0.rate);
            // Both components' twins share this one record. That is why three records hold two own
            // partials and one twin.
            const auto twin = bank.find(c.ring.freq, 25.0 / 3.0);
            ASSERT_TRUE(own.has_value());
            ASSERT_TRUE(twin.has_value());
            EXPECT_NEAR(bank.records()[*own].osc.state.re, c.ring.c0.amp * std::cos(c.ring.c0.phase), 1e-15);
            // The twin holds the negated own amplitudes: −c0 alone with two records, or −c0 − c1
            // with three. Own and twin then sum to zero at the start.
            double twin_re = -c.ring.c0.amp * std::cos(c.ring.c0.phase);
            if (c.records == 3) twin_re -= c.ring.c1.amp * std::cos(c.ring.c1.phase);
            EXPECT_NEAR(bank.records()[*twin].osc.state.re, twin_re, 1e-15);
        }
    }
}

TEST(RingStrings, TwinsCancelAtTheStart) {
    Bank bank = make_bank();
    const Ring rings[] = {{{0.01, 1.5, 0.2}, {}, 330.0, 0.0, 30}};
    ring_strings(bank, rings, Dampers{}, MicSettings{}, kRate);
    ASSERT_EQ(bank.size(), 2u);
    const Cx a = bank.records()[0].osc.state;
    const Cx b = bank.records()[1].osc.state;
    // Exact zero, not near zero: the twin is the exact negation, so the ring rises from silence.
    EXPECT_EQ(a.re + b.re, 0.0);
    EXPECT_EQ(a.im + b.im, 0.0);
}

TEST(RingStrings, SpreadWeightsPerFrequency) {
    MicSettings mics;
    mics.seed = 77;
    mics.stereo_spread = 1.0;
    mics.stereo_low = 0.35;
    // Two single-component rings, at 330 Hz and 3000 Hz, each give an own record and a twin, 4
    // records in all. Spread is fully on, so each frequency gets weights of its own.
    const Ring rings[] = {{{0.01, 1.5, 0.2}, {}, 330.0, 0.0, 30}, {{0.01, 1.5, 0.2}, {}, 3000.0, 0.0, 80}};
    for (const bool even : {false, true}) {
        mics.even = even;
        Bank bank = make_bank();
        ring_strings(bank, rings, Dampers{}, mics, kRate);
        ASSERT_EQ(bank.size(), 4u);
        const Osc& o = bank.records()[0].osc;
        const Osc& twin = bank.records()[1].osc;
        EXPECT_EQ(o.left_gain, twin.left_gain) << "both partials of a ring share its weights";
        EXPECT_EQ(o.right_cos, twin.right_cos);
        for (const BankRecord& r : bank.records()) {
            EXPECT_GT(r.osc.left_gain, 0.0f) << "rings are never hard-panned";
            // The three weights always satisfy w0² + w1² + w2² = 2. For the centred case this is
            // 1² + 1² + 0² = 2.
            EXPECT_NEAR(r.osc.left_gain * r.osc.left_gain + r.osc.right_sin * r.osc.right_sin +
                            r.osc.right_cos * r.osc.right_cos,
                        2.0f, 1e-5f);
        }
        if (even) {
            const Partial p{330.0, 1.0, 0.0, 0.0, 0.0};
            // With even set, a ring's weights equal mic_weights for a single 330 Hz partial at
            // index 0.
            const Weights w = mic_weights(mics, 0, std::span<const Partial>(&p, 1), true)[0];
            EXPECT_EQ(o.left_gain, w.w0);
            EXPECT_EQ(o.right_sin, w.w1);
            EXPECT_EQ(o.right_cos, w.w2);
        }
    }
}

// Pedal and key sequences: how a key string's damping, target and rotation
// follow them.
TEST(BankRender, PedalSequences) {
    struct Step {
        std::vector<EventKind> events;
        float target;  // expected landing target after the segment
        bool damped_step;
    };
    struct Case {
        const char* name;
        std::size_t key;
        std::vector<Step> steps;
    };
    const float drop = 0.05f;
    const float sens = 0.8f;
    // With full pedal travel the target is drop^sens = 0.05^0.8. At half pedal only the travel
    // share applies, 0.05^(engagement(64)·0.8). Lifting later multiplies in the remaining (1 −
    // travel) share, so the two steps together equal the full drop.
    const float full = dm::pow(drop, 1.0f * sens);
    const float half_travel = static_cast<float>(pedal_engagement(64));
    const float half = dm::pow(drop, half_travel * sens);
    const Case cases[] = {
        {"pedal held: nothing drops", 20, {{{EventKind::sustain(127)}, 1.0f, false}}},
        {"pedal up after a hold drops once", 20,
         {{{EventKind::sustain(127)}, 1.0f, false}, {{EventKind::sustain(0)}, full, true}, {{}, full, true}}},
        {"lifting again does not restore", 20,
         {{{EventKind::sustain(0)}, full, true}, {{EventKind::sustain(127)}, full, false}}},
        {"half pedal drops its share, the rest later", 20,
         {{{EventKind::sustain(64)}, half, true},
          {{EventKind::sustain(0)}, dm::pow(drop, (1.0f - half_travel) * sens) * half, true}}},
        {"a key that is down keeps its string free", 20,
         {{{EventKind::note_on(41, 80), EventKind::sustain(0)}, 1.0f, false}, {{EventKind::note_off(41)}, full, true}}},
        {"a latched key keeps its string free", 20,
         {{{EventKind::note_on(41, 80), EventKind::sostenuto(127), EventKind::note_off(41), EventKind::sustain(0)},
           1.0f,
           false}}},
        {"keys above index 67 have no damper", 70, {{{EventKind::sustain(0)}, 1.0f, false}}},
        {"a sensitivity of 0 never drops", 10, {{{EventKind::sustain(0)}, 1.0f, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bank bank = make_bank();
        Dampers d;
        // Every case starts with the pedal down and one 400 Hz key string at rate 0.5. The first
        // step's change is then measured from a string held free.
        d.apply(EventKind::sustain(127));
        bank.add({400.0, 0.5, 0.5, 20.0, 0.0}, Hold::key_string(c.key), Weights{}, 0.0f, kRate);
        for (const Step& s : c.steps) {
            for (const EventKind& e : s.events) d.apply(e);
            std::vector<float> left(32, 0.0f), right(32, 0.0f);
            bank.render({&d, drop, 0.002f, false, false}, left, right);
            ASSERT_EQ(bank.size(), 1u);
            const BankRecord& r = bank.records()[0];
            EXPECT_EQ(r.landing.target, s.target);
            Osc probe = r.osc;
            // Where a step damps the string, step_now must equal the step that step_for gives for
            // the present pedal. Otherwise it must stay the oscillator's own step. The case for
            // key index 10 damps with a target of 1 because its sensitivity is 0.
            const Cx want = s.damped_step ? step_for(probe, d.pedal()) : r.osc.step;
            EXPECT_TRUE(test::same(r.landing.step_now, want));
        }
    }
}

// A bank of many strings in every state, rendered over segments of varied
// length with pedal and key changes between them: the vector and plain paths
// give the same samples, states and records.
struct BankRun {
    std::vector<float> left, right;
    std::vector<Cx> states;
    std::vector<std::pair<double, double>> keys;
};

// strings: how many; keyed: every string a key's (all land together when
// the pedal moves), else a third each free, pedal-held and a key's.
BankRun run_bank(bool vector, bool stereo, int strings = 60, bool keyed = false) {
    // Selects the vector or plain render path for this run and restores the previous path when the
    // scope ends.
    PathScope scope(vector);
    Bank bank = make_bank();
    test::Draw draw(31);
    Dampers d;
    d.apply(EventKind::sustain(100));
    for (int i = 0; i < strings; ++i) {
        const double f = draw.uniform(30.0, 4000.0);
        // Every seventh string starts at 2e-5, far quieter than the others (0.001 to 0.05).
        const double amp = i % 7 == 0 ? 2e-5 : draw.uniform(0.001, 0.05);
        // Unkeyed runs cycle free, pedal-held and key strings. Key indices are i % 68, so every
        // key string lies within the damped indices 0 to 67. Every fifth string has a third weight
        // of 0.
        const Hold hold = !keyed && i % 3 == 0   ? Hold::free()
                          : !keyed && i % 3 == 1 ? Hold::pedal()
                                                 : Hold::key_string(static_cast<std::size_t>(i % 68));
        const Weights w{draw.f32(0.2f, 1.3f), draw.f32(-1.0f, 1.0f), i % 5 == 0 ? 0.0f : draw.f32(-1.0f, 1.0f)};
        bank.add({f, amp, draw.uniform(0.1, 30.0), draw.uniform(5.0, 40.0), draw.uniform(0.0, 6.0)}, hold, w,
                 static_cast<float>(draw.uniform(0.0, 0.5)), kRate);
    }
    BankRun run;
    // Each segment length is paired with the event at the same index. One round renders 3049
    // frames, four rounds 12196, with the pedal and keys changing between segments.
    const std::size_t lengths[] = {1, 7, 100, 513, 1024, 8, 9, 300, 1023, 64};
    const EventKind events[] = {EventKind::sustain(0),    EventKind::note_on(40, 80), EventKind::sustain(64),
                                EventKind::sostenuto(127), EventKind::note_off(40),   EventKind::sustain(127),
                                EventKind::sustain(10),   EventKind::sostenuto(0),   EventKind::sustain(0),
                                EventKind::note_on(60, 1)};
    for (int round = 0; round < 4; ++round) {
        for (std::size_t s = 0; s < std::size(lengths); ++s) {
            d.apply(events[s]);
            std::vector<float> left(lengths[s], 0.0f), right(lengths[s], 0.0f);
            bank.render({&d, 0.05f, 0.01f, stereo, vector}, left, right);
            run.left.insert(run.left.end(), left.begin(), left.end());
            run.right.insert(run.right.end(), right.begin(), right.end());
        }
    }
    for (const BankRecord& r : bank.records()) run.states.push_back(r.osc.state);
    run.keys = bank.keys();
    return run;
}

TEST(BankRender, VectorAndPlainPathsAgree) {
    // Without AVX2 only the plain path could run, so there would be nothing to compare.
    if (!cpu::has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    // 600 strings of keys land together in many groups of gain curves while
    // strings leave from everywhere in the list.
    for (const int strings : {60, 600})
        for (const bool stereo : {false, true}) {
            SCOPED_TRACE(testing::Message() << strings << " strings, stereo=" << stereo);
            // Only the 600-string runs are keyed, so that many key strings land together whenever
            // the pedal moves.
            const BankRun v = run_bank(true, stereo, strings, strings > 60);
            const BankRun p = run_bank(false, stereo, strings, strings > 60);
            EXPECT_EQ(first_difference(v.left, p.left), -1);
            EXPECT_EQ(first_difference(v.right, p.right), -1);
            ASSERT_EQ(v.states.size(), p.states.size());
            // The count after the run must fall between strings/3 and strings. Some records must
            // have left, but not most of them.
            EXPECT_LT(v.states.size(), static_cast<std::size_t>(strings)) << "the quiet strings were dropped";
            EXPECT_GT(v.states.size(), static_cast<std::size_t>(strings / 3));
            // Records that leave are replaced from elsewhere in the list. Equal keys in equal
            // order show both paths removed and reordered the same records.
            EXPECT_EQ(v.keys, p.keys) << "the same records, in the same order";
            for (std::size_t i = 0; i < v.states.size(); ++i) EXPECT_TRUE(test::same(v.states[i], p.states[i])) << i;
        }
}

TEST(BankRender, MonoWritesTheLeftOnly) {
    for (const bool vector : test::paths()) {
        const BankRun run = run_bank(vector, false);
        for (const float x : run.right) ASSERT_EQ(x, 0.0f);
        EXPECT_GT(std::fabs(run.left[50]), 0.0f);
    }
}

TEST(BankRender, LandingSnapsAndQuietStringsLeave) {
    for (const bool vector : test::paths()) {
        SCOPED_TRACE(test::path_name(vector));
        Bank bank = make_bank();
        Dampers d;
        d.apply(EventKind::sustain(127));
        bank.add({500.0, 0.5, 0.5, 20.0, 0.0}, Hold::key_string(20), Weights{}, 0.0f, kRate);
        bank.add({600.0, 1e-6, 0.5, 20.0, 0.0}, Hold::free(), Weights{}, 0.0f, kRate);
        bank.add({700.0, 0.5, 0.5, 20.0, 0.0}, Hold::free(), Weights{}, 0.0f, kRate);
        d.apply(EventKind::sustain(0));
        std::vector<float> left(1024), right(1024);
        // The 1e-6 string is inaudible and leaves during this render. The 700 Hz record moves into
        // its slot, and find follows the move.
        bank.render({&d, 0.5f, 0.2f, true, vector}, left, right);
        ASSERT_EQ(bank.size(), 2u) << "the inaudible string left at once";
        EXPECT_EQ(bank.records()[1].osc.left_gain, 1.0f);
        EXPECT_EQ(bank.keys()[1], (std::pair<double, double>{700.0, 0.5})) << "the last record moved into its place";
        EXPECT_EQ(bank.find(700.0, 0.5), std::optional<std::size_t>(1));
        EXPECT_FALSE(bank.find(600.0, 0.5).has_value());
        // A fast glide lands within 0.01 % in one segment: gain folded in.
        const Landing& l = bank.records()[0].landing;
        EXPECT_EQ(l.gain, 1.0f);
        EXPECT_EQ(l.target, 1.0f);
        // The key string's gain, after landing, has been folded into its state, leaving gain and
        // target at 1. Its magnitude has fallen below 0.5·0.6 of its starting 0.5.
        EXPECT_LT(dm::hypot(bank.records()[0].osc.state.re, bank.records()[0].osc.state.im), 0.5 * 0.6);
    }
}

}  // namespace
}  // namespace corvalune::stream
