/*
 * Tests for the seeded strand model: Layout's groups and frames, the per-strand onset and grain
 * draws, and per-key offsets, motion and lifts. They also cover the links between nearby strands,
 * how Interaction evolves gains over time, and the VoiceStart values given to a voice. Several
 * tests rebuild expected numbers from SplitMix64 streams in the draw order the model must follow.
 * Reordering any draw in the model therefore breaks them even when the results stay plausible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <utility>
#include <vector>

#include "engine/model/note.hpp"
#include "engine/model/strands.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using namespace corvalune::strands;

namespace {

// Uses the same value as layout seed and key seed, with variation seed 0 and amount 0.0 so
// variation stays off; only spread and key_variation are left to the caller.
Strands seeded(std::uint64_t seed, double spread = 1.0, double key_variation = 1.0) {
    return Strands::build(seed, 0, 0.0, seed, spread, key_variation, 1.0, 1.0, 1.0);
}

// Plain Euclidean distance in the disc, used to check link lengths against the 0.5 cutoff and the
// exchange-rate formula.
double dist(Point a, Point b) { return dm::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

// Three neutral models: key seed 0, spread 0.0 and a default-constructed one; each must have zero
// strength, no links, zero grain, and onsets of lift 0 and time 0.1 on every strand.
TEST(Strands, NeutralWithoutKeySeedOrSpread) {
    for (const Strands& s : {Strands::build(77, 0, 0.0, 0, 1.0, 1.0, 1.0, 1.0, 1.0), seeded(77, 0.0),
                             Strands()}) {
        EXPECT_EQ(s.strength, 0.0);
        EXPECT_TRUE(s.links(40, 440.0, 0.3).empty());
        for (const auto& [lift, time] : s.onsets(40, 440.0)) {
            EXPECT_EQ(lift, 0.0);
            EXPECT_EQ(time, 0.1);
        }
        for (double g : s.grain) EXPECT_EQ(g, 0.0);
    }
}

// Over 299 seeds the group count must stay in 1..4 with both ends reached, each set group_of entry
// must index a real group, and every frame point must lie in the unit disc with 1e-12 slack for
// rounding.
TEST(Layout, GroupsAndPointsAreWellFormed) {
    bool saw_single = false, saw_many = false;
    for (std::uint64_t seed = 1; seed < 300; ++seed) {
        const Layout l(seed, 1.0);
        ASSERT_GE(l.groups.size(), 1u);
        ASSERT_LE(l.groups.size(), 4u);
        // An empty entry marks a strand outside every group; a set one must be below the group
        // count, and must be 0 when there is only one group.
        for (const auto& g : l.group_of) {
            if (g) {
                EXPECT_LT(*g, l.groups.size());
            }
            if (g && l.groups.size() == 1) {
                EXPECT_EQ(*g, 0u);
            }
        }
        saw_single |= l.groups.size() == 1;
        saw_many |= l.groups.size() == 4;
        for (const Group& g : l.groups) {
            EXPECT_GE(g.weight, 0.2);
            EXPECT_LT(g.weight, 2.0);
            EXPECT_GE(g.detune, -3.0);
            EXPECT_LT(g.detune, 3.0);
            EXPECT_GE(g.decay_tilt, -1.0);
            EXPECT_LT(g.decay_tilt, 1.0);
        }
        for (const Frame& f : l.frames) {
            for (const Point& p : f) EXPECT_LE(dm::hypot(p.x, p.y), 1.0 + 1e-12);
        }
    }
    EXPECT_TRUE(saw_single);
    EXPECT_TRUE(saw_many);
}

// Values of -2 and 7 give the same frames as 0 and 3, while 1 differs from 0, so the equalities
// come from clamping rather than the attractor being ignored.
TEST(Layout, AttractorIsClampedToZeroThroughThree) {
    for (std::uint64_t seed : {3u, 44u, 901u}) {
        EXPECT_EQ(Layout(seed, -2.0).frames, Layout(seed, 0.0).frames);
        EXPECT_EQ(Layout(seed, 7.0).frames, Layout(seed, 3.0).frames);
        EXPECT_NE(Layout(seed, 1.0).frames, Layout(seed, 0.0).frames);
        // Draws do not depend on the attractor.
        EXPECT_EQ(Layout(seed, 0.0).groups, Layout(seed, 3.0).groups);
    }
}

TEST(Strands, SeededStreamsFollowTheirDraws) {
    // Group count: the layout stream's first draw.
    for (std::uint64_t seed = 1; seed < 40; ++seed) {
        // The cut points give odds of 40, 30, 20 and 10 percent for one to four groups; for
        // example u = 0.65 falls in [0.4, 0.7) and expects 2 groups.
        const double u = SplitMix64((seed * kGolden) ^ 0x9E3779B928EEA914ULL).uniform();
        const std::size_t want = u < 0.4 ? 1 : u < 0.7 ? 2 : u < 0.9 ? 3 : 4;
        EXPECT_EQ(Layout(seed, 1.0).groups.size(), want) << seed;
    }

    const std::uint64_t seed = 4321;
    const Strands s = Strands::build(seed, 0, 0.0, 77, 1.0, 1.0, 1.0, 1.0, 1.0);
    // Onsets and grain: per group first, then per strand, each from its own
    // stream of the layout seed.
    SplitMix64 on((seed * kGolden) ^ 0x9E3779B9A1DD3604ULL);
    SplitMix64 gr((seed * kGolden) ^ 0x9E3779B901CD77F0ULL);
    std::vector<std::pair<double, double>> group_onset;
    std::vector<double> group_grain;
    // All group draws come before any strand draw, in group order. The time 0.08 * 5^u spans
    // [0.08, 0.4), so u = 0.5 gives about 0.179, and squaring u skews grain toward 0.
    for (std::size_t g = 0; g < s.groups.size(); ++g) {
        const double lift = 2.0 * on.uniform() - 1.0;
        group_onset.emplace_back(lift, 0.08 * dm::pow(5.0, on.uniform()));
        const double u = gr.uniform();
        group_grain.push_back(u * u);
    }
    // A grouped strand jitters its group's lift (sd 0.25, clamped to [-1, 1]) and grain (sd 0.1,
    // clamped to [0, 1]) but keeps the group's time exactly; an ungrouped strand draws fresh
    // values the way a group does.
    for (std::size_t i = 0; i < kStrands; ++i) {
        double lift, time, grain;
        if (const auto g = s.group_of[i]) {
            lift = std::clamp(group_onset[*g].first + 0.25 * on.gaussian(), -1.0, 1.0);
            time = group_onset[*g].second;
            grain = std::clamp(group_grain[*g] + 0.1 * gr.gaussian(), 0.0, 1.0);
        } else {
            lift = 2.0 * on.uniform() - 1.0;
            time = 0.08 * dm::pow(5.0, on.uniform());
            const double u = gr.uniform();
            grain = u * u;
        }
        EXPECT_DOUBLE_EQ(s.lift[i], lift) << i;
        EXPECT_DOUBLE_EQ(s.onset_time[i], time) << i;
        EXPECT_DOUBLE_EQ(s.grain[i], grain) << i;
    }

    // Per-key data: offsets for every key, then every key's motion, from one
    // stream of the key seed; the lifts from a second one.
    SplitMix64 k(77 ^ 0x9E3712DC061C3D47ULL);
    // Both offset coordinates for every key and strand use up the key stream before any motion
    // draw; each is a gaussian scaled by 0.07.
    for (std::size_t key = 0; key < kKeys; ++key) {
        for (std::size_t i = 0; i < kStrands; ++i) {
            const double gx = k.gaussian();
            const double gy = k.gaussian();
            EXPECT_DOUBLE_EQ(s.key_offsets[key][i].x, 0.07 * gx);
            EXPECT_DOUBLE_EQ(s.key_offsets[key][i].y, 0.07 * gy);
        }
    }
    for (std::size_t key = 0; key < kKeys; ++key) {
        // The phase is uniform in [0, 2π); the rate factor clamps its gaussian to ±2.5, so it
        // stays within [0.7, 1.3].
        const double phase = 2.0 * M_PI * k.uniform();
        EXPECT_DOUBLE_EQ(s.key_motion[key].first, phase);
        EXPECT_DOUBLE_EQ(s.key_motion[key].second, 1.0 + 0.12 * std::clamp(k.gaussian(), -2.5, 2.5));
    }
    SplitMix64 l(77 ^ 0x9E3737AF355D0240ULL);
    for (std::size_t key = 0; key < kKeys; ++key) {
        // Lifts come from a separate stream of the key seed, so they do not shift when the offset
        // or motion draws change; sd is 0.15.
        for (std::size_t i = 0; i < kStrands; ++i) EXPECT_DOUBLE_EQ(s.key_lift[key][i], 0.15 * l.gaussian());
    }
}

// Variation is skipped when its seed equals the layout seed (50), even with amount 2.0, or when
// the amount is 0. With a distinct seed and amount 1.0 the frames move but grouping does not, and
// onset times stay within [0.05, 0.6].
TEST(Strands, VariationAppliesOnlyWithADistinctSeedAndAmount) {
    const auto bare = Strands::build(50, 0, 0.0, 50, 1.0, 1.0, 1.0, 1.0, 1.0);
    const auto same_seed = Strands::build(50, 50, 2.0, 50, 1.0, 1.0, 1.0, 1.0, 1.0);
    const auto no_amount = Strands::build(50, 60, 0.0, 50, 1.0, 1.0, 1.0, 1.0, 1.0);
    const auto varied = Strands::build(50, 60, 1.0, 50, 1.0, 1.0, 1.0, 1.0, 1.0);
    for (const Strands* s : {&same_seed, &no_amount}) {
        EXPECT_EQ(s->frames, bare.frames);
        EXPECT_EQ(s->groups, bare.groups);
        EXPECT_EQ(s->lift, bare.lift);
        EXPECT_EQ(s->onset_time, bare.onset_time);
        EXPECT_EQ(s->grain, bare.grain);
    }
    EXPECT_NE(varied.frames, bare.frames);
    EXPECT_EQ(varied.group_of, bare.group_of);
    for (double t : varied.onset_time) {
        EXPECT_GE(t, 0.05);
        EXPECT_LE(t, 0.6);
    }
}

TEST(Strands, KeyVariationZeroUsesTheSharedFrames) {
    const Strands s = seeded(1234, 1.0, 0.0);
    // Key 12*f lands exactly on frame f, so the shared frames lie twelve keys apart.
    for (std::size_t f = 0; f < 8; ++f) {
        for (std::size_t i = 0; i < kStrands; ++i) EXPECT_EQ(s.point(12 * f, i), s.frames[f][i]);
    }
    // Keys 84..87 lie between frames 7 and 8; keys past 96 extend the line
    // and stay in the disc.
    const Point mid = s.point(90, 4);
    // Key 90 is (90 - 84) / 12 = 0.5 of the way from frame 7 (key 84) to frame 8 (key 96), so its
    // x is the mean of the two.
    EXPECT_NEAR(mid.x, 0.5 * (s.frames[7][4].x + s.frames[8][4].x), 1e-12);
    for (std::size_t key : {96u, 100u, 106u}) {
        const Point p = s.point(key, 4);
        EXPECT_LE(dm::hypot(p.x, p.y), 1.0 + 1e-12);
    }
    // Without key variation every key's link phases are the bare angles.
    for (const Link& l : s.links(30, 261.6, 0.9)) {
        const Point a = s.point(30, l.a), b = s.point(30, l.b);
        // The phase is compared exactly, so it must be computed as the plain mean of the two
        // angles. The rate is the links call's 0.9 times exp(-4d) plus 0.12; for example d = 0.25
        // gives about 0.451.
        EXPECT_EQ(l.exchange_phase, (dm::atan2(a.y, a.x) + dm::atan2(b.y, b.x)) / 2.0);
        EXPECT_NEAR(l.exchange_rate, 0.9 * dm::exp(-4.0 * dist(a, b)) + 0.12, 1e-12);
    }
}

// Runs 59 seeds with wide spread and key variation at keys 0, 40 and 87. Every link must have a <
// b < kStrands, be unique and be no longer than 0.5, with exchange ≤ 0.85, sway ≤ 0.5 and positive
// drive, and there are at most 40 links per call. The total check rules out a model that never
// links.
TEST(Strands, LinksFollowTheNearestNeighbourRule) {
    std::size_t total = 0;
    for (std::uint64_t seed = 1; seed < 60; ++seed) {
        const Strands s = seeded(seed, 2.0, 1.5);
        for (std::size_t key : {0u, 40u, 87u}) {
            // Equal-tempered pitch from A0 at 27.5 Hz; key 40 gives about 277.2 Hz.
            const auto links = s.links(key, 27.5 * dm::exp2(key / 12.0), 0.5);
            EXPECT_LE(links.size(), 40u);
            std::set<std::pair<std::size_t, std::size_t>> pairs;
            for (const Link& l : links) {
                EXPECT_LT(l.a, l.b);
                EXPECT_LT(l.b, kStrands);
                EXPECT_TRUE(pairs.emplace(l.a, l.b).second) << "duplicate link";
                EXPECT_LE(dist(s.point(key, l.a), s.point(key, l.b)), 0.5);
                EXPECT_LE(l.exchange, 0.85);
                EXPECT_LE(l.sway, 0.5);
                EXPECT_GT(l.drive, 0.0);
            }
            total += links.size();
        }
    }
    EXPECT_GT(total, 0u);
}

// With the eighth build argument at 2.0, lifts stay in [-0.9, 2.0]. At 261.6 Hz the onset time
// equals the stored one, and a lower pitch (50 Hz) lengthens the time but leaves the lift
// unchanged.
TEST(Strands, OnsetsScaleWithDepthAndPitch) {
    const Strands s = Strands::build(9, 0, 0.0, 9, 1.0, 1.0, 1.0, 2.0, 1.0);
    const Onsets low = s.onsets(10, 50.0);
    const Onsets mid = s.onsets(10, 261.6);
    for (std::size_t i = 0; i < kStrands; ++i) {
        EXPECT_GE(mid[i].first, -0.9);
        EXPECT_LE(mid[i].first, 2.0);
        EXPECT_EQ(mid[i].second, s.onset_time[i]);
        EXPECT_EQ(low[i].first, mid[i].first);
        EXPECT_GT(low[i].second, mid[i].second);
    }
}

// Building twice from one seed must give identical frames, offsets and links; changing the seed by
// one must change the offsets.
TEST(Strands, SameSeedSameModelOtherSeedOther) {
    const Strands a = seeded(555), b = seeded(555), c = seeded(556);
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.key_offsets, b.key_offsets);
    EXPECT_EQ(a.links(50, 500.0, 0.25), b.links(50, 500.0, 0.25));
    EXPECT_NE(a.key_offsets, c.key_offsets);
}

TEST(Interaction, StartLiftsEnergylessStrandsAndTheFivePercentFloor) {
    Interaction in;
    // Lifts step from -0.5 in 0.1 increments over the strands, all with a 0.2 s time constant.
    for (std::size_t i = 0; i < kStrands; ++i) in.onset[i] = {0.1 * static_cast<double>(i) - 0.5, 0.2};
    // Three links that all drain strand 0 at a fixed phase.
    for (std::size_t b = 1; b <= 3; ++b) {
        Link l;
        l.a = 0;
        l.b = b;
        l.exchange = 0.85;
        l.exchange_phase = -M_PI / 2.0;
        in.links.push_back(l);
    }
    // A single driven link between strands 4 and 5, so the d output of every other strand should
    // stay 0.
    Link driven;
    driven.a = 4;
    driven.b = 5;
    driven.drive = 2.0;
    driven.sway = 0.3;
    driven.drive_rate = 3.0;
    driven.drive_phase = 0.4;
    in.links.push_back(driven);

    // The -7 fill marks unwritten outputs; strand 9 is made energyless.
    std::array<double, kStrands> e{}, g{}, d{};
    e.fill(1.0);
    e[9] = 0.0;
    g.fill(-7.0);
    d.fill(-7.0);

    // At t = 0 each gain is 1 + lift and no link writes d yet.
    in.at(0.0, e, g, d);
    for (std::size_t i = 0; i < kStrands; ++i) {
        EXPECT_EQ(g[i], 1.0 + in.onset[i].first);
        EXPECT_EQ(d[i], 0.0);
    }

    const double t = 5.0;
    in.at(t, e, g, d);
    // Three drains at 0.85 push strand 0 down to the floor, which scales its decayed onset gain by
    // sqrt(0.05). Energyless strand 9 keeps its plain onset gain and no d, and strand 6 is outside
    // every link.
    EXPECT_EQ(g[0], (1.0 + in.onset[0].first * dm::exp(-t / 0.2)) * std::sqrt(0.05));
    EXPECT_EQ(g[9], 1.0 + in.onset[9].first * dm::exp(-t / 0.2));
    EXPECT_EQ(d[9], 0.0);
    EXPECT_NE(d[4], 0.0);
    EXPECT_NE(d[5], 0.0);
    EXPECT_EQ(d[6], 0.0);

    // A strand without energy takes part in no link.
    e[5] = 0.0;
    in.at(t, e, g, d);
    EXPECT_EQ(d[4], 0.0);
}

// The neutral model gives mode 2 when the second argument is false and mode 0 when it is true. A
// model with grain gives mode 1 and copies the frequencies. Its gains and targets are 1, and its
// drift seed depends only on the model and the third argument, here 42 versus 43.
TEST(Strands, VoiceStartValues) {
    const Strands neutral;
    std::array<double, kStrands> f{};
    for (std::size_t i = 0; i < kStrands; ++i) f[i] = 100.0 * static_cast<double>(i + 1);
    const VoiceStart none = neutral.voice_start(f, false, 42, 48000.0);
    EXPECT_EQ(none.mode, 2u);
    EXPECT_EQ(neutral.voice_start(f, true, 42, 48000.0).mode, 0u);

    const Strands grainy = seeded(8080, 1.0);
    double sum = 0.0;
    for (double g : grainy.grain) sum += g;
    ASSERT_GT(sum, 0.0);
    const VoiceStart a = grainy.voice_start(f, true, 42, 48000.0);
    const VoiceStart b = grainy.voice_start(f, true, 42, 48000.0);
    EXPECT_EQ(a.mode, 1u);
    EXPECT_EQ(a.freq, f);
    for (std::size_t i = 0; i < kStrands; ++i) {
        EXPECT_EQ(a.gain[i], 1.0);
        EXPECT_EQ(a.target[i], 1.0);
    }
    EXPECT_EQ(a.energy_ref, 0.0);
    EXPECT_GT(a.drift_smooth, 0.0);
    EXPECT_LT(a.drift_smooth, 1.0);
    EXPECT_GT(a.drift_scale, 1.0);
    EXPECT_EQ(a.drift_seed, b.drift_seed);
    EXPECT_NE(a.drift_seed, grainy.voice_start(f, true, 43, 48000.0).drift_seed);
    // The drift keeps its speed in seconds at another rate.
    EXPECT_GT(grainy.voice_start(f, true, 42, 96000.0).drift_smooth, a.drift_smooth);
}

// Each strand's frequency comes from its partials; partials marked kNoStrand are ignored. A strand
// with none falls back to (index + 1) times the fundamental, so strand 2 gives 300 Hz and strand
// 19 gives 2000 Hz.
TEST(Strands, StrandFrequencies) {
    const std::vector<Partial> partials = {{100.0, 1, 1, 0, 0}, {201.0, 1, 1, 0, 0}, {101.0, 1, 1, 0, 0},
                                           {5000.0, 1, 1, 0, 0}};
    const std::vector<std::uint8_t> strand_of = {0, 1, 0, kNoStrand};
    const auto f = strand_freqs(partials, strand_of, 100.0);
    EXPECT_EQ(f[0], 100.0);
    EXPECT_EQ(f[1], 201.0);
    EXPECT_EQ(f[2], 300.0);
    EXPECT_EQ(f[19], 2000.0);
}

TEST(StrandsDeathTest, WrappedKeysStopTheProgram) {
    const Strands s = seeded(3);
    // Casting -1 to a byte gives 255, far past the last key; each per-key accessor must abort with
    // a message naming the key index.
    const std::size_t wrapped = static_cast<std::uint8_t>(20 - 21);
    EXPECT_DEATH(s.point(wrapped, 0), "key index");
    EXPECT_DEATH(s.links(wrapped, 100.0, 0.5), "key index");
    EXPECT_DEATH(s.onsets(wrapped, 100.0), "key index");
}

TEST(Strands, DriftScalesGiveUnitRmsShakes) {
    // Run the kernel's drift filters on the seeded near-normal noise: the
    // scales bring both smoothed parts back to unit RMS, so the depths are
    // RMS depths at every sample rate.
    const Strands grainy = seeded(8080, 1.0);
    std::array<double, kStrands> f{};
    // With a rattle the loudness-linked part runs on the rattle's pole.
    const std::pair<double, double> cases[] = {{44100.0, 0.0}, {96000.0, 0.0}, {44100.0, 1.0}, {96000.0, 1.0}};
    for (const auto& [rate, rattle] : cases) {
        const VoiceStart v = grainy.voice_start(f, true, 7, rate, rattle);
        SplitMix64 noise(v.drift_seed);
        // q4 and q0 are two cascaded one-pole smoothers with coefficient a; q2 is a single pole
        // with coefficient b.
        double q0 = 0, q4 = 0, q2 = 0, fast = 0, loud = 0;
        // 200000 blocks keep the RMS estimate well within the 5 percent tolerance.
        const int blocks = 200000;
        const double a = v.drift_smooth, b = v.drift_loud_smooth;
        for (int i = 0; i < blocks; ++i) {
            q4 = noise.gaussian() * (1 - a) + q4 * a;
            q0 = q4 * (1 - a) + q0 * a;
            q2 = noise.gaussian() * (1 - b) + q2 * b;
            fast += (v.drift_scale * q0) * (v.drift_scale * q0);
            loud += (v.drift_loud_scale * q2) * (v.drift_loud_scale * q2);
        }
        EXPECT_NEAR(std::sqrt(fast / blocks), 1.0, 0.05) << rate;
        EXPECT_NEAR(std::sqrt(loud / blocks), 1.0, 0.05) << rate << " rattle " << rattle;
    }
}

TEST(Strands, TheRattleTakesTheLoudnessLinkedDrift) {
    std::array<double, kStrands> f{};
    for (std::size_t i = 0; i < kStrands; ++i) f[i] = 100.0 * static_cast<double>(i + 1);
    // The neutral piano drifts only with a rattle; the drive sets the depths.
    const Strands neutral;
    const VoiceStart still = neutral.voice_start(f, false, 42, 48000.0, 0.0);
    const VoiceStart rattled = neutral.voice_start(f, false, 42, 48000.0, 0.5);
    EXPECT_EQ(still.mode, 2u);
    EXPECT_EQ(rattled.mode, 1u);
    EXPECT_NE(rattled.drift_seed, 0u);
    // Loudness gain and pitch depth scale linearly with the rattle amount.
    EXPECT_EQ(rattled.drift_loud_gain, 0.35 * 0.5);
    EXPECT_EQ(rattled.drift_loud_pitch, 8.0 * 0.5);
    // A 40 Hz one-pole at a rate of sample rate / 512; at 48 kHz that is exp(-2π·40/93.75), about
    // 0.0685.
    EXPECT_EQ(rattled.drift_loud_smooth, dm::exp(-2.0 * std::numbers::pi * 40.0 / (48000.0 / 512.0)));
    // The neutral model has no grain, so both depths of every drift stay zero even with a rattle.
    for (const auto& depth : rattled.drift_depth) EXPECT_EQ(depth, (std::array<double, 2>{0.0, 0.0}));

    // A seeded piano keeps its grain's fast part and its random stream.
    const Strands grainy = seeded(8080, 1.0);
    const VoiceStart grain = grainy.voice_start(f, true, 42, 48000.0);
    const VoiceStart both = grainy.voice_start(f, true, 42, 48000.0, 0.5);
    EXPECT_EQ(both.mode, 1u);
    // Adding a rattle must not reseed or rescale the grain's drift; only the loudness-linked
    // fields take the rattle values.
    EXPECT_EQ(both.drift_seed, grain.drift_seed);
    EXPECT_EQ(both.drift_smooth, grain.drift_smooth);
    EXPECT_EQ(both.drift_scale, grain.drift_scale);
    EXPECT_EQ(both.drift_depth, grain.drift_depth);
    EXPECT_EQ(both.drift_loud_gain, rattled.drift_loud_gain);
    EXPECT_EQ(both.drift_loud_pitch, rattled.drift_loud_pitch);
}
