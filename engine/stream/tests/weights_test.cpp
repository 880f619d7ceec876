/*
 * Tests of the microphone stereo weights: how mic_jitter blends two random draws, how mic_weights
 * places each partial (or each group of near-unison partials) between the sides, the
 * spread-by-frequency shape, and the body's feed shares and early level. The helpers give a
 * full-spread MicSettings, a six-partial note and a silent and a ringing body. Several tests
 * replay the SplitMix64 stream by hand and compare bit for bit, so they hold only while the order
 * of draws stays the same.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/stream/weights.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream {
namespace {

// A partial sent wholly to one side gets this weight, so its squares sum to 2, the same as the
// centred weights.
constexpr float kSqrt2 = 1.4142135f;
const Weights kCentre{1.0f, 1.0f, 0.0f};

// Full spread, with partials below 110 Hz spread 0.35 as wide; even picks the draws that depend on
// frequency alone.
MicSettings wide(bool even = false) {
    MicSettings m;
    m.seed = 0xC0FFEE;
    m.character_seed = 7;
    m.character_share = 0.4;
    m.stereo_spread = 1.0;
    m.stereo_low = 0.35;
    m.even = even;
    return m;
}

// Only frequency and amplitude vary between partials; the other three fields are the same in every
// test.
Partial partial(double f, double amp) { return {f, amp, 1.0, 10.0, 0.0}; }

// A note of a few loud partials, a quiet one, and a unison pair.
std::vector<Partial> note() {
    // 220 and 220.9 Hz form a unison pair, 1500 Hz at 0.01 is the quiet one, and 80 Hz lies below
    // 110 Hz, so its spread is scaled by stereo_low.
    return {partial(220.0, 1.0), partial(220.9, 0.8), partial(440.5, 0.5), partial(661.0, 0.3),
            partial(1500.0, 0.01), partial(80.0, 0.6)};
}

TEST(MicJitter, BlendsTheKeyDrawsTowardTheCharacterDraws) {
    const std::uint64_t a = 99, b = 0x1234;
    // At share 0 the jitter must equal the stream seeded from b alone, at share 1 the one seeded
    // from a and b, and in between each uniform moves linearly, e.g. a quarter of the way at 0.25.
    SplitMix64 s0(b ^ kGolden), s1((a * kGolden) ^ b ^ kGolden);
    const double p1 = s0.uniform(), p2 = s0.uniform(), pg = s0.gaussian();
    const double q1 = s1.uniform(), q2 = s1.uniform(), qg = s1.gaussian();
    const Jitter at0 = mic_jitter(a, 0.0, b);
    EXPECT_EQ(at0.u1, p1);
    EXPECT_EQ(at0.u2, p2);
    EXPECT_EQ(at0.g, pg);
    const Jitter at1 = mic_jitter(a, 1.0, b);
    EXPECT_EQ(at1.u1, q1);
    EXPECT_EQ(at1.g, qg);
    const Jitter mid = mic_jitter(a, 0.25, b);
    EXPECT_EQ(mid.u2, p2 + (q2 - p2) * 0.25);
}

TEST(MicWeights, NoSpreadIsCentred) {
    MicSettings m = wide();
    m.stereo_spread = 0.0;
    for (const bool keyed : {false, true}) {
        for (const bool even : {false, true}) {
            m.even = even;
            for (const Weights& w : mic_weights(m, 40, note(), keyed)) EXPECT_EQ(w, kCentre);
        }
    }
    EXPECT_TRUE(mic_weights(wide(), 40, {}, true).empty());
}

TEST(MicWeights, UnkeyedDrawsPerPartial) {
    const MicSettings m = wide();
    const std::vector<Partial> p = note();
    const std::vector<Weights> w = mic_weights(m, 40, p, false);
    ASSERT_EQ(w.size(), p.size());
    // The same stream by hand: the 80 Hz partial is the last one, after five
    // partials that drew a uniform and a Gaussian each (the quiet one at 1500
    // Hz only one uniform).
    SplitMix64 rng(m.seed ^ (std::uint64_t{40} << 20) ^ 0x9E3779B928A89C15ULL);
    // Partials 0 to 3 each drew a uniform, then a Gaussian; skipping them leaves the quiet
    // partial's single uniform next.
    for (int i = 0; i < 4; ++i) {
        rng.uniform();
        rng.gaussian();
    }
    const double quiet = rng.uniform();
    // A draw of 0.5 or more puts the quiet partial on the right (w1), below 0.5 on the left.
    EXPECT_EQ(w[4], quiet >= 0.5 ? (Weights{0.0f, kSqrt2, 0.0f}) : (Weights{kSqrt2, 0.0f, 0.0f}))
        << "a quiet partial above 290 Hz goes wholly to one side";
    const double u = rng.uniform();
    const double g = rng.gaussian();
    const double d = 0.35;  // below 110 Hz: stereo_low x spread
    // With g = 0, r = 1 and a = 1, giving (1, cos phi, sin phi) with phi within ±0.35 pi; a keeps
    // the squares summing to 2 for any r.
    const double phi = d * std::numbers::pi * (2.0 * u - 1.0);
    const double r = dm::pow(10.0, 4.0 * d * g / 20.0);
    const double a = std::sqrt(2.0 / (1.0 + r * r));
    EXPECT_EQ(w[5], (Weights{static_cast<float>(a), static_cast<float>(r * a * dm::cos(phi)),
                             static_cast<float>(r * a * dm::sin(phi))}));
    for (std::size_t i = 0; i < w.size(); ++i) {
        // Index 4 was checked exactly just above.
        if (i == 4) continue;
        EXPECT_NEAR(w[i].w0 * w[i].w0 + w[i].w1 * w[i].w1 + w[i].w2 * w[i].w2, 2.0f, 1e-5f) << i;
        EXPECT_NE(w[i], kCentre);
    }
}

TEST(MicWeights, KeyedGroupsUnisonsAndIgnoresOrder) {
    for (const bool even : {false, true}) {
        const MicSettings m = wide(even);
        std::vector<Partial> p = note();
        const std::vector<Weights> w = mic_weights(m, 40, p, true);
        // 0.9 / 220 is about 0.41 %.
        EXPECT_EQ(w[0], w[1]) << "220 and 220.9 Hz lie within 0.8 %";
        EXPECT_NE(w[0], w[2]);
        EXPECT_TRUE(w[4] == (Weights{kSqrt2, 0.0f, 0.0f}) || w[4] == (Weights{0.0f, kSqrt2, 0.0f}))
            << "a quiet group above 290 Hz goes wholly to one side";
        // The partials' order does not matter, only their frequencies.
        std::vector<Partial> shuffled = {p[3], p[5], p[1], p[4], p[0], p[2]};
        const std::vector<Weights> ws = mic_weights(m, 40, shuffled, true);
        // shuffled[0] is p[3], shuffled[1] is p[5] and shuffled[4] is p[0], so each must get its
        // partial's unshuffled weights.
        EXPECT_EQ(ws[0], w[3]);
        EXPECT_EQ(ws[1], w[5]);
        EXPECT_EQ(ws[4], w[0]);
    }
}

TEST(MicWeights, EvenDrawsDependOnFrequencyAlone) {
    const std::vector<Partial> p = {partial(523.0, 1.0), partial(1046.0, 0.5)};
    // Even draws give keys 10 and 70 the same weights; the other draws change with the key.
    EXPECT_EQ(mic_weights(wide(true), 10, p, true), mic_weights(wide(true), 70, p, true));
    EXPECT_NE(mic_weights(wide(false), 10, p, true), mic_weights(wide(false), 70, p, true));
    // Smooth along the keyboard: a frequency a hair apart gets nearly the same
    // level ratio and phase spread (the phase's sign is drawn).
    const std::vector<Partial> q = {partial(523.5, 1.0)};
    const Weights a = mic_weights(wide(true), 10, p, true)[0];
    const Weights b = mic_weights(wide(true), 10, q, true)[0];
    EXPECT_NEAR(a.w0, b.w0, 0.02f);
    EXPECT_NEAR(a.w1, b.w1, 0.02f);
    // w2 is compared by magnitude, since its sign is drawn.
    EXPECT_NEAR(std::fabs(a.w2), std::fabs(b.w2), 0.02f);
}

TEST(SpreadShape, LowFlatThenSmoothStep) {
    EXPECT_EQ(spread_shape(50.0), 0.35);
    EXPECT_EQ(spread_shape(110.0), 0.35);
    EXPECT_EQ(spread_shape(290.0), 1.0);
    EXPECT_EQ(spread_shape(5000.0), 1.0);
    // 200 Hz is halfway between 110 and 290, where the smooth step is 0.5: 0.35 + 0.65 × 0.5 =
    // 0.675.
    EXPECT_NEAR(spread_shape(200.0), 0.675, 1e-12);
}

BodyResponse silent_body() {
    const std::vector<float> zeros(16, 0.0f);
    return BodyResponse::with_send(zeros, zeros, 48000.0, SendFilter{});
}

BodyResponse ringing_body() {
    // A tenth of a second at 48 kHz of noise decaying with an 800-sample time constant; seed 5
    // makes it the same each run.
    std::vector<float> left(4800), right(4800);
    SplitMix64 rng(5);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double decay = dm::exp(-static_cast<double>(i) / 800.0);
        left[i] = static_cast<float>((rng.uniform() - 0.5) * decay);
        right[i] = static_cast<float>((rng.uniform() - 0.5) * decay);
    }
    return BodyResponse::with_send(left, right, 48000.0, SendFilter{});
}

TEST(FeedShares, OneEachUnlessEvenWithABody) {
    const std::vector<Partial> p = note();
    const std::vector<Weights> w = mic_weights(wide(), 40, p, true);
    const BodyResponse body = ringing_body();
    for (const std::vector<float>& s :
         {feed_shares(nullptr, p, w, true, 1.1885022f), feed_shares(&body, p, w, false, 1.1885022f)}) {
        ASSERT_EQ(s.size(), p.size());
        for (const float x : s) EXPECT_EQ(x, 1.0f);
    }
    // Four weights against six partials give four shares.
    const std::vector<float> s = feed_shares(&body, p, std::span<const Weights>(w).first(4), true, 1.1885022f);
    ASSERT_EQ(s.size(), 4u) << "as many as partials and triples both have";
    for (std::size_t i = 0; i < s.size(); ++i)
        EXPECT_EQ(s[i], body.feed_share(p[i].freq, w[i].w0, w[i].w1, w[i].w2, 1.1885022f));
}

TEST(EarlyLevel, SilenceIsMinus300AndLevelsFollowAmplitude) {
    const std::vector<Partial> quiet = {partial(220.0, 0.0)};
    const std::vector<Weights> w = {kCentre};
    const std::vector<float> one = {1.0f};
    EXPECT_EQ(early_level(silent_body(), quiet, w, one), -300.0);
    const BodyResponse body = ringing_body();
    const std::vector<Partial> a = {partial(220.0, 0.1)};
    const std::vector<Partial> b = {partial(220.0, 0.2)};
    // Doubling the amplitude raises the level by 20 log10 2, about 6.02 dB.
    EXPECT_NEAR(early_level(body, b, w, one) - early_level(body, a, w, one), 20.0 * std::log10(2.0), 1e-9);
    // Only the first min(partials, weights, shares) count.
    const std::vector<Partial> two = {partial(220.0, 0.1), partial(440.0, 5.0)};
    // w and one hold one entry each, so the loud 440 Hz partial is not counted.
    EXPECT_EQ(early_level(body, two, w, one), early_level(body, a, w, one));
}

}  // namespace
}  // namespace corvalune::stream
