/*
 * Checks the seeded voice model against its own formulas: the curve draws and their unit-RMS
 * scaling, how Voice and Voice::character choose and weight their layers, the clamped ranges and
 * the A0 floor of the three queries, per-seed determinism, and the Character strength mapping.
 * Several tests rebuild a SplitMix64 stream with the same salt the source uses and replay its
 * draws. These tests pin the exact draw order, not only the statistics, so reordering draws in
 * voice.cpp breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "engine/model/voice.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using voice::Character;
using voice::Curve;
using voice::Voice;

namespace {

// Rebuilds level_db for partial 1 from the layers' public curves. With n = 1 the tilt log2(1) is
// 0, so curve 3 drops out, and the parity is +0.5, which gives the 2.5 * 0.5 factor on curve 4.
// The helper never clamps, so it agrees with level_db only while amount * sum stays inside ±120.
double level_at_zero_tilt(const Voice& v, std::size_t k, double f) {
    // level_db of the fundamental, rebuilt without the brightness curve c3.
    const double x = dm::log2(std::fmax(f / 27.5, 1.0));
    double sum = 0.0;
    for (const auto& l : v.layers()) {
        sum += l.weight * (4.0 * l.curves[0].at(x) + 2.5 * 0.5 * l.curves[4].at(static_cast<double>(k) / 87.0));
    }
    return v.amount() * sum;
}

}  // namespace

TEST(VoiceCurve, UnitRmsAndAdvancesFifteenDraws) {
    SplitMix64 stream(12345);
    const std::uint64_t start = stream.state();
    const Curve a(stream, 0.15, 1.1);
    // Each of the five components takes three draws (rate, phase, magnitude), so the stream moves
    // on by exactly 15 steps.
    EXPECT_EQ(stream.state(), start + 15 * kGolden);
    // b starts where a left the stream, so its components come from fresh draws and its values
    // differ from a's.
    const Curve b(stream, 0.15, 1.1);

    double power = 0.0;
    for (const auto& c : a.components) {
        // A cosine of amplitude A has mean square A²/2. Summing this over the components gives the
        // power the constructor normalises to 1.
        power += c.amp * c.amp / 2.0;
        EXPECT_GE(c.cycles, 0.15);
        EXPECT_LT(c.cycles, 1.1);
        EXPECT_GE(c.phase, 0.0);
        EXPECT_LT(c.phase, 2.0 * M_PI);
    }
    EXPECT_NEAR(power, 1.0, 1e-12);
    EXPECT_NE(a.at(0.3), b.at(0.3));
}

TEST(Voice, SeedZeroIsNeutralWhateverTheAmount) {
    // Both are asked for a non-zero amount (16 here, 16 through character), yet seed 0 forces the
    // amount to 0. Every query then returns 2^0 = 1 for ring and 0 dB for the others.
    const Voice a(0, 16.0, 0);
    const Voice b = Voice::character(0, 77, 0.5, 16.0);
    for (const Voice* v : {&a, &b}) {
        EXPECT_EQ(v->amount(), 0.0);
        for (double f : {10.0, 27.5, 440.0, 9000.0}) {
            EXPECT_EQ(v->ring(f), 1.0);
            EXPECT_EQ(v->bloom_db(f), 0.0);
            EXPECT_EQ(v->level_db(40, 3, f), 0.0);
        }
    }
}

TEST(Voice, LayerBlending) {
    struct Case {
        Voice voice;
        std::size_t layers;
        double w0, w1;
    };
    // One layer when there is no template, when the template equals the seed, when the variation
    // seed is 0 or equals the seed, or when the variation is 0. Variation 0.6 gives weights sqrt(1
    // - 0.36) = 0.8 and 0.6. Variation 3.0 clamps to 1, giving 0 and 1. Template 9 gives sqrt(1 -
    // 0.3²) for the template layer.
    const Case cases[] = {
        {Voice(5, 1.0, 0), 1, 1.0, 0.0},
        {Voice(5, 1.0, 5), 1, 1.0, 0.0},
        {Voice(5, 1.0, 9), 2, 0.9539392014169457, 0.3},
        {Voice::character(5, 9, 0.0, 1.0), 1, 1.0, 0.0},
        {Voice::character(5, 5, 0.5, 1.0), 1, 1.0, 0.0},
        {Voice::character(5, 0, 0.5, 1.0), 1, 1.0, 0.0},
        {Voice::character(5, 9, 0.6, 1.0), 2, 0.8, 0.6},
        {Voice::character(5, 9, 3.0, 1.0), 2, 0.0, 1.0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.voice.layers().size(), c.layers);
        EXPECT_NEAR(c.voice.layers()[0].weight, c.w0, 1e-15);
        if (c.layers == 2) {
            EXPECT_EQ(c.voice.layers()[1].weight, c.w1);
        }
    }
    // The template's curves come first and dominate.
    const Voice plain(9, 1.0, 0);
    const Voice templated(5, 1.0, 9);
    // The template layer is drawn from seed 9 exactly as a plain seed-9 voice is, so its curves
    // match bit for bit.
    EXPECT_EQ(templated.layers()[0].curves[2].at(0.7), plain.layers()[0].curves[2].at(0.7));
}

TEST(Voice, QueriesStayInRangeAndFollowTheFormulas) {
    const Voice v(424242, 16.0, 0);
    EXPECT_EQ(v.amount(), 16.0);
    // The amount clamps to [0, 16]: 40 becomes 16 and -1 becomes 0.
    EXPECT_EQ(Voice(424242, 40.0, 0).amount(), 16.0);
    EXPECT_EQ(Voice(424242, -1.0, 0).amount(), 0.0);
    for (double f = 20.0; f < 12000.0; f *= 1.31) {
        EXPECT_GE(v.ring(f), dm::exp2(-6.0));
        EXPECT_LE(v.ring(f), dm::exp2(6.0));
        EXPECT_LE(std::fabs(v.bloom_db(f)), 96.0);
        EXPECT_LE(std::fabs(v.level_db(87, 9, f)), 120.0);
    }
    // Everything at or below A0 is the curve's value at 0.
    EXPECT_EQ(v.ring(27.5), v.ring(5.0));
    EXPECT_EQ(v.bloom_db(27.5), v.bloom_db(1.0));
    // f = 0 gives f / 27.5 = 0, which is raised to 1 before log2, so no logarithm of zero is
    // taken.
    EXPECT_EQ(v.level_db(3, 2, 27.5), v.level_db(3, 2, 0.0));

    const Voice mild(99, 0.5, 0);
    for (std::size_t k : {0, 30, 87}) {
        // With n = 1 the tilt term vanishes, so level_db equals the helper here as long as its
        // ±120 clamp does not act.
        EXPECT_NEAR(mild.level_db(k, 1, 300.0), level_at_zero_tilt(mild, k, 300.0), 1e-12);
    }
    // Odd and even partials differ through the hollowness curve.
    EXPECT_NE(mild.level_db(30, 3, 300.0), mild.level_db(30, 4, 300.0));
}

TEST(Voice, DeterministicPerSeed) {
    const Voice a(31337, 2.0, 0), b(31337, 2.0, 0), c(31338, 2.0, 0);
    for (double f : {50.0, 500.0, 5000.0}) {
        EXPECT_EQ(a.ring(f), b.ring(f));
        EXPECT_EQ(a.level_db(20, 5, f), b.level_db(20, 5, f));
    }
    // The neighbouring seed 31338 gives a different stream, so its ring curve differs.
    EXPECT_NE(a.ring(500.0), c.ring(500.0));
}

TEST(Character, StrengthMapping) {
    const Character none = Character::of(1234, 0.0);
    EXPECT_EQ(none.range, 0.0);
    EXPECT_EQ(none.spread, 0.0);
    EXPECT_EQ(none.depth, 0.0);
    EXPECT_EQ(none.texture, 0.0);
    EXPECT_EQ(none.key_variation, 1.0);
    EXPECT_EQ(none.attractor, 1.0);

    EXPECT_EQ(voice::strength_scale(0.1), 0.1);
    EXPECT_EQ(voice::strength_scale(0.25), 0.25);
    EXPECT_EQ(voice::strength_scale(0.5), 1.0);
    EXPECT_EQ(voice::strength_scale(1.0), 2.0);
    // 0.375 falls in the (0.25, 0.5] band: 0.25 + 0.125 * 0.75 / 0.25 = 0.625.
    EXPECT_NEAR(voice::strength_scale(0.375), 0.625, 1e-15);

    for (std::uint64_t seed = 1; seed < 200; ++seed) {
        const Character half = Character::of(seed, 50.0);
        const Character full = Character::of(seed, 100.0);
        for (double v : {half.range, half.spread, half.depth, half.texture}) {
            // Strength 50 gives c = 0.5 and scale 1, so each value is 0.6 + 0.8u with u in [0, 1).
            EXPECT_GE(v, 0.6);
            EXPECT_LT(v, 1.4);
        }
        // Same draws, twice the scale (clamped at 2).
        EXPECT_EQ(full.spread, std::fmin(2.0 * half.spread, 2.0));
        EXPECT_GE(full.key_variation, 0.0);
        // At c = 1, x is in [-1, 1): the positive side gives 1 + 3x, up to 4, and the negative
        // side gives 1 + x, down to 0.
        EXPECT_LE(full.key_variation, 4.0);
        EXPECT_GE(half.attractor, 0.5);
        // At c = 0.5 the attractor is 1 + 0.5(2u - 1), which lies in [0.5, 1.5).
        EXPECT_LE(half.attractor, 1.5);
    }
    // Strength past 100 acts as 100.
    EXPECT_EQ(Character::of(7, 250.0).range, Character::of(7, 100.0).range);
}

TEST(Character, SixDrawsOfTheSeedInOrder) {
    for (std::uint64_t seed : {1u, 77u, 4096u}) {
        // Replays the six uniforms Character::of draws, with the same salt, in the same order.
        SplitMix64 s(seed ^ 0x9E37BD1BD3345C14ULL);
        double u[6];
        for (double& x : u) x = s.uniform();
        // Strength 70 gives c = 0.7 and scale 1 + 0.2 / 0.5 = 1.4.
        const double c = 0.7, scale = voice::strength_scale(c);
        const Character ch = Character::of(seed, 70.0);
        EXPECT_DOUBLE_EQ(ch.range, std::fmin((0.6 + 0.8 * u[0]) * scale, 2.0));
        EXPECT_DOUBLE_EQ(ch.spread, std::fmin((0.6 + 0.8 * u[1]) * scale, 2.0));
        EXPECT_DOUBLE_EQ(ch.depth, std::fmin((0.6 + 0.8 * u[2]) * scale, 2.0));
        EXPECT_DOUBLE_EQ(ch.texture, std::fmin((0.6 + 0.8 * u[3]) * scale, 2.0));
        const double x = 2.0 * u[4] - 1.0;
        EXPECT_DOUBLE_EQ(ch.key_variation, 1.0 + c * (x > 0.0 ? 3.0 * x : x));
        EXPECT_DOUBLE_EQ(ch.attractor, 1.0 + c * (2.0 * u[5] - 1.0));
    }
}

TEST(Voice, LayerCurvesComeFromOneStreamInOrder) {
    // Same salt and band order as VoiceLayer::from_seed, so the five curves built here must match
    // the voice's first layer exactly.
    SplitMix64 s(31337 ^ 0x9E370FB8B1149115ULL);
    const std::pair<double, double> bands[5] = {{0.15, 1.1}, {0.1, 0.6}, {0.1, 0.6}, {0.3, 1.5}, {0.3, 1.5}};
    const Voice v(31337, 1.0, 0);
    for (std::size_t c = 0; c < 5; ++c) {
        const Curve want(s, bands[c].first, bands[c].second);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(v.layers()[0].curves[c].components[i].cycles, want.components[i].cycles) << c;
            EXPECT_EQ(v.layers()[0].curves[c].components[i].phase, want.components[i].phase) << c;
            EXPECT_EQ(v.layers()[0].curves[c].components[i].amp, want.components[i].amp) << c;
        }
    }
}
