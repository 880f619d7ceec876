#include "engine/dsp/eq.hpp"
#include "engine/util/dmath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/params/params.hpp"

namespace corvalune::eq {
namespace {

std::array<double, kBands> single(std::size_t band, double db) {
    std::array<double, kBands> t{};
    t[band] = db;
    return t;
}

// Steady-state gain in dB of a sine at f through the equaliser, both channels.
double measured_sine_db(Eq eq, double f, double rate) {
    const std::size_t n = static_cast<std::size_t>(rate);  // one second
    std::vector<float> left(n), right(n);
    for (std::size_t i = 0; i < n; ++i) {
        left[i] = right[i] = static_cast<float>(0.25 * dm::sin(2.0 * std::numbers::pi * f * i / rate));
    }
    eq.process(left, right);
    // Skip the first half second (the shelves' settling), then compare RMS.
    double in = 0, out = 0;
    for (std::size_t i = n / 2; i < n; ++i) {
        const double x = 0.25 * dm::sin(2.0 * std::numbers::pi * f * i / rate);
        in += x * x;
        out += static_cast<double>(left[i]) * left[i];
        EXPECT_EQ(left[i], right[i]);
    }
    return 10.0 * dm::log10(out / in);
}

TEST(Eq, ReadsClampedKnobs) {
    Params p;
    EXPECT_FALSE(Eq::create(p.values, 48000).has_value());
    ASSERT_TRUE(p.set("eq_2k", -6).ok());
    std::vector<double> values = p.values;
    values[knob_index("eq_8k")] = 30;  // beyond the knob's range: held at 12 dB
    const auto eq = Eq::create(values, 48000);
    ASSERT_TRUE(eq.has_value());
    EXPECT_NEAR(eq->response_db(2000, 48000), -6, 0.05);
    EXPECT_NEAR(eq->response_db(12000, 48000), 12, 0.05);
    EXPECT_NEAR(eq->response_db(1000, 48000), 0, 0.05);
}

TEST(Eq, FlatSettingBuildsNothing) {
    EXPECT_FALSE(Eq::with_gains({}, 48000).has_value());
    std::array<double, kBands> tiny;
    tiny.fill(9e-7);
    tiny[3] = -9e-7;
    EXPECT_FALSE(Eq::with_gains(tiny, 48000).has_value());
    tiny[3] = 2e-6;
    EXPECT_TRUE(Eq::with_gains(tiny, 48000).has_value());
}

// Every band alone, boosted and cut: the cascade meets the target at the band's
// measurement frequency and stays near flat at the others.
TEST(Eq, SingleBandMeetsItsTargetEverywhere) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        for (std::size_t band = 0; band < kBands; ++band) {
            for (const double db : {12.0, -12.0, 3.0}) {
                SCOPED_TRACE(testing::Message() << "rate " << rate << " band " << band << " gain " << db);
                const auto eq = Eq::with_gains(single(band, db), rate);
                ASSERT_TRUE(eq.has_value());
                // Corrections of the neighbours stay small; the band itself survives.
                ASSERT_FALSE(eq->sections().empty());
                for (std::size_t j = 0; j < kBands; ++j) {
                    const double want = j == band ? db : 0.0;
                    EXPECT_NEAR(eq->response_db(capped(kMeasureHz[j], rate), rate), want, 0.05) << "at band " << j;
                }
            }
        }
    }
}

TEST(Eq, MixedSettingMeetsAllTargets) {
    const std::array<double, kBands> t = {4, -3, 2, 0, -3, 5, -2, 6};
    const auto eq = Eq::with_gains(t, 48000);
    ASSERT_TRUE(eq.has_value());
    for (std::size_t j = 0; j < kBands; ++j) EXPECT_NEAR(eq->response_db(kMeasureHz[j], 48000), t[j], 0.1) << j;
}

// The filter that runs agrees with the designed response: sines at the
// measurement frequencies come out at the target level.
TEST(Eq, FilteredSinesMatchTargets) {
    const std::array<double, kBands> t = {4, -3, 2, 0, -3, 5, -2, 6};
    const double rate = 48000;
    const auto eq = Eq::with_gains(t, rate);
    ASSERT_TRUE(eq.has_value());
    for (std::size_t j = 0; j < kBands; ++j) EXPECT_NEAR(measured_sine_db(*eq, kMeasureHz[j], rate), t[j], 0.15) << j;
}

TEST(Eq, FrequenciesCapAtLowRates) {
    EXPECT_EQ(capped(12000, 22050), 0.45 * 22050);
    EXPECT_EQ(capped(4000, 8000), 3600);
    EXPECT_EQ(capped(5656.85424949238, 8000), 3600);
    // At 22050 Hz the high shelf is judged at 9922.5 Hz.
    const auto high = Eq::with_gains(single(7, 12), 22050);
    ASSERT_TRUE(high.has_value());
    EXPECT_NEAR(high->response_db(0.45 * 22050, 22050), 12, 0.05);
    // At 8000 Hz the 4 kHz peak and the high shelf are both designed and judged
    // at 3600 Hz; asked for the same gain, they share it.
    std::array<double, kBands> t{};
    t[6] = 6;
    t[7] = 6;
    const auto low = Eq::with_gains(t, 8000);
    ASSERT_TRUE(low.has_value());
    for (const Section& s : low->sections()) {
        EXPECT_TRUE(std::isfinite(s.b0) && std::isfinite(s.a1) && std::isfinite(s.a2));
    }
    EXPECT_NEAR(low->response_db(3600, 8000), 6, 0.5);
}

TEST(Eq, RingingStateOutlastsSilentInput) {
    auto eq = Eq::with_gains(single(0, 12), 48000);
    ASSERT_TRUE(eq.has_value());
    std::vector<float> left(256, 0.0f), right(256, 0.0f);
    left[0] = 1.0f;
    eq->process(left, right);
    for (const float v : right) EXPECT_EQ(v, 0.0f);  // the silent channel is untouched
    std::vector<float> next_left(256, 0.0f), next_right(256, 0.0f);
    eq->process(next_left, next_right);
    EXPECT_NE(next_left[0], 0.0f);  // the left state still rings
    for (const float v : next_right) EXPECT_EQ(v, 0.0f);
}

// The channels are independent: each comes out as it would alone, also when
// the buffers differ in length.
TEST(Eq, ChannelsFilterIndependently) {
    const std::array<double, kBands> t = {3, 0, -2, 0, 5, 0, 0, -6};
    const auto base = *Eq::with_gains(t, 44100);
    std::vector<float> l(900), r(700);
    for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<float>(dm::sin(0.02 * i));
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<float>(dm::cos(0.05 * i) * 0.3);
    auto together = base, left_alone = base, right_alone = base;
    for (int round = 0; round < 2; ++round) {  // the second round starts from ringing state
        auto l1 = l, r1 = r, l2 = l, r2 = r;
        std::vector<float> zl(l.size(), 0.0f), zr(r.size(), 0.0f);
        together.process(l1, r1);
        left_alone.process(l2, zr);
        right_alone.process(zl, r2);
        EXPECT_EQ(l1, l2);
        EXPECT_EQ(r1, r2);
        for (const float v : zl) EXPECT_EQ(v, 0.0f);
        l = l1;
        r = r1;
    }
}

TEST(Eq, ProcessIsBlockSizeIndependent) {
    const std::array<double, kBands> t = {3, 0, -2, 0, 5, 0, 0, -6};
    auto whole = *Eq::with_gains(t, 48000);
    auto pieces = whole;
    std::vector<float> l(3000), r(3000);
    for (std::size_t i = 0; i < l.size(); ++i) {
        l[i] = static_cast<float>(dm::sin(0.01 * i));
        r[i] = static_cast<float>(dm::cos(0.037 * i));
    }
    auto l2 = l, r2 = r;
    whole.process(l, r);
    for (std::size_t at = 0; at < l2.size(); at += 700) {
        const std::size_t len = std::min<std::size_t>(700, l2.size() - at);
        pieces.process(std::span(l2).subspan(at, len), std::span(r2).subspan(at, len));
    }
    EXPECT_EQ(l, l2);
    EXPECT_EQ(r, r2);
}

}  // namespace
}  // namespace corvalune::eq
