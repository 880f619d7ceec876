#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/dsp/body_response.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;

namespace {

std::vector<float> noise(std::size_t n, std::uint64_t seed) {
    SplitMix64 s(seed);
    std::vector<float> v(n);
    double decay = 1.0;
    for (auto& x : v) {
        x = static_cast<float>((s.uniform() - 0.5) * decay);
        decay *= 0.9995;
    }
    return v;
}

// The 300 Hz high-pass the engine passes as its send.
SendFilter high_pass(double rate, float mix) {
    const double w = 2 * M_PI * 300 / rate;
    const double alpha = dm::sin(w) / std::sqrt(2.0);
    const double a0 = 1 + alpha;
    SendFilter f;
    f.on = true;
    f.b0 = f.b2 = static_cast<float>((1 + dm::cos(w)) / 2 / a0);
    f.b1 = static_cast<float>(-(1 + dm::cos(w)) / a0);
    f.a1 = static_cast<float>(-2 * dm::cos(w) / a0);
    f.a2 = static_cast<float>((1 - alpha) / a0);
    f.mix = mix;
    f.gain = 1.0f;
    return f;
}

}  // namespace

TEST(BodyResponse, TransformSizeFollowsLongerResponse) {
    const auto a = BodyResponse::with_send(noise(1000, 1), noise(70000, 2), 48000, {});
    EXPECT_EQ(a.channels[0].size(), 65537u);
    EXPECT_DOUBLE_EQ(a.bin_hz, 48000.0 / 131072.0);
    const auto b = BodyResponse::with_send(noise(10, 1), noise(10, 2), 44100, {});
    EXPECT_EQ(b.channels[1].size(), 32769u);
    EXPECT_DOUBLE_EQ(b.bin_hz, 44100.0 / 65536.0);
}

TEST(BodyResponse, SendOffLeavesPlainSpectra) {
    const auto ir = noise(3000, 3);
    const auto r = BodyResponse::with_send(ir, ir, 48000, {});
    for (const auto& c : r.send) EXPECT_EQ(c, std::complex<float>(0.0f));
    EXPECT_EQ(r.body_energy, r.total_energy);
    // Bin 0 is the plain sum of the samples.
    double sum = 0;
    for (float x : ir) sum += x;
    EXPECT_NEAR(r.channels[0][0].real(), sum, 1e-3);
}

TEST(BodyResponse, FullSendReplacesTheStopBand) {
    // With mix 1 and gain 1 the low end is all send: at DC, where the
    // high-pass is 0, the channel is exactly 1 and the body part X - C is 0.
    const auto ir = noise(3000, 4);
    const auto r = BodyResponse::with_send(ir, ir, 48000, high_pass(48000, 1.0f));
    EXPECT_NEAR(r.channels[0][0].real(), 1.0f, 1e-6);
    EXPECT_NEAR(r.channels[0][0].imag(), 0.0f, 1e-6);
    EXPECT_NEAR(std::abs(r.channels[0][0] - r.send[0]), 0.0f, 1e-6);
    // Above 300 Hz the send falls away with frequency.
    const auto at = [&](double hz) { return std::abs(r.send[static_cast<std::size_t>(hz / r.bin_hz)]); };
    EXPECT_GT(at(100), 0.9f);
    EXPECT_GT(at(100), at(1000));
    EXPECT_GT(at(1000), at(5000));
    EXPECT_LT(at(5000), 0.1f);
}

TEST(BodyResponse, FeedShareEdgeCases) {
    const auto ir = noise(3000, 5);
    const auto r = BodyResponse::with_send(ir, ir, 48000, high_pass(48000, 0.5f));
    const double top = static_cast<double>(r.send.size() - 1) * r.bin_hz;
    EXPECT_EQ(r.feed_share(top, 1, 1, 0, 1.1885022f), 1.0f);
    EXPECT_EQ(r.feed_share(top * 2, 1, 1, 0, 1.1885022f), 1.0f);
    EXPECT_EQ(r.feed_share(std::nan(""), 1, 1, 0, 1.1885022f), 1.0f);
    EXPECT_EQ(r.feed_share(1000, 0, 0, 0, 1.1885022f), 1.0f);
    for (double f : {55.0, 440.0, 3520.0}) {
        const float g = r.feed_share(f, 0.7f, 0.5f, 0.3f, 1.1885022f);
        EXPECT_GE(g, 0.0f);
        EXPECT_LE(g, 1.0f);
    }
}

TEST(BodyResponse, FeedShareBacksOffOnABodyMode) {
    // A response with one strong, slowly decaying mode: at the mode's
    // frequency the body stands far above its smoothed level.
    const double rate = 48000;
    std::vector<float> ir(48000);
    for (std::size_t t = 0; t < ir.size(); ++t) {
        const double time = static_cast<double>(t) / rate;
        ir[t] = static_cast<float>(dm::exp(-3 * time) * dm::sin(2 * M_PI * 1000 * time));
    }
    const auto r = BodyResponse::with_send(ir, ir, rate, {});
    const float g = r.feed_share(1000.0, 0.01f, 0.01f, 0.0f, 1.1885022f);
    ASSERT_LT(g, 1.0f);
    // A looser limit keeps more of the feed; no limit at all keeps all of it.
    const float loose = r.feed_share(1000.0, 0.01f, 0.01f, 0.0f, 2.0f);
    EXPECT_GE(loose, g);
    EXPECT_EQ(r.feed_share(1000.0, 0.01f, 0.01f, 0.0f, 1e6f), 1.0f);
    // The mode's energy through the body shrinks with the share.
    const auto energy = [&](float share) {
        return r.early_energy(std::vector<EarlyPartial>{{{1, 0}, 1000.0, 0.0, 0.01f, 0.01f, 0.0f, share}}, 1.0);
    };
    EXPECT_GT(energy(1.0f), energy(g));
}

TEST(BodyResponse, EarlyEnergyClosedForms) {
    const auto r = BodyResponse::with_send(noise(100, 6), noise(100, 7), 48000, {});
    const double outside = 30000.0;  // above the last bin at 48 kHz
    const double a = 0.8, rate = 3.0, t = 0.5;
    const EarlyPartial one{{a, 0}, outside, rate, 1.0f, 0.0f, 0.0f, 1.0f};
    const double expected = 0.5 * a * a * (1 - dm::exp(-2 * rate * t)) / (2 * rate);
    EXPECT_NEAR(r.early_energy(std::vector{one}, t), expected, 1e-12);

    // Two equal partials at the same frequency: four times the energy of one.
    EXPECT_NEAR(r.early_energy(std::vector{one, one}, t), 4 * expected, 1e-12);
    // 50 Hz apart: no cross term, twice the energy.
    EarlyPartial other = one;
    other.freq = outside + 50.0;
    EXPECT_NEAR(r.early_energy(std::vector{one, other}, t), 2 * expected, 1e-12);
    EXPECT_EQ(r.early_energy({}, t), 0.0);
    // A partial that does not decay integrates over exactly T.
    EarlyPartial steady = one;
    steady.rate = 0.0;
    EXPECT_NEAR(r.early_energy(std::vector{steady}, t), 0.5 * a * a * t, 1e-12);
}

TEST(BodyResponse, UnitImpulseTreatsEveryFrequencyAlike) {
    // A flat body: the response equals its smoothed level everywhere, so a
    // body-only partial keeps its whole feed and any partial gets the same
    // share at every frequency.
    std::vector<float> impulse(1, 1.0f);
    const auto r = BodyResponse::with_send(impulse, impulse, 48000, {});
    for (float e : r.total_energy) ASSERT_FLOAT_EQ(e, 1.0f);
    const float first = r.feed_share(30.0, 1, 1, 0, 1.1885022f);
    for (double f : {30.0, 261.6, 4186.0, 15000.0}) {
        EXPECT_EQ(r.feed_share(f, 1, 1, 0, 1.1885022f), first);
        EXPECT_EQ(r.feed_share(f, 0, 0, 1e-3f, 1e6f), 1.0f);
    }
}
