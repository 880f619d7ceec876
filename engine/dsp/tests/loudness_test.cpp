#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/dsp/loudness.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using loudness::Levelled;
using loudness::Limiter;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

double from_db(double db) { return dm::pow(10.0, db / 20); }

// A sine of the given peak level in dBFS, seconds long.
std::vector<float> sine(double rate, double freq, double db, double seconds, double phase = 0) {
    const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<float> v(n);
    // A phasor turned by a fixed step: accurate to rounding over a minute.
    std::complex<double> z = dm::polar(from_db(db), phase);
    const std::complex<double> step = dm::polar(1.0, 2 * kPi * freq / rate);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(z.imag());
        z *= step;
    }
    return v;
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// BS.1770's published K-weighting coefficients for 48 kHz, (b0, b1, b2, a1, a2).
constexpr double kShelf48[5] = {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                                0.73248077421585};
constexpr double kHighPass48[5] = {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};

// |H|² of one published biquad at a frequency, at 48 kHz.
double gain2(const double (&c)[5], double freq) {
    const std::complex<double> z = dm::polar(1.0, -2 * kPi * freq / 48000);
    const auto h = (c[0] + c[1] * z + c[2] * z * z) / (1.0 + c[3] * z + c[4] * z * z);
    return std::norm(h);
}

// A pink-like stereo multi-sine: tones a sixth of an octave apart from 40 Hz
// to 15 kHz, power falling 3 dB per octave, seeded phases, independent in the
// two channels. Its loudness follows from the published filter's response at
// the tone frequencies alone: -0.691 + 10 log10 of the summed mean squares.
struct PinkTones {
    std::vector<float> left, right;
    double expected_lufs;
};

PinkTones pink_tones(double rate, double seconds, double scale_db) {
    SplitMix64 r(2024);
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<double> l(n, 0.0), rr(n, 0.0);
    double power = 0;
    const double a0 = from_db(scale_db);
    for (double f = 40; f < 15000; f *= dm::pow(2.0, 1.0 / 6)) {
        const double a = a0 * std::sqrt(1000 / f);
        // Phasors turned by a fixed step: far cheaper than a sine per sample
        // and accurate to rounding over a few seconds.
        std::complex<double> zl = dm::polar(a, 2 * kPi * r.uniform()), zr = dm::polar(a, 2 * kPi * r.uniform());
        const std::complex<double> step = dm::polar(1.0, 2 * kPi * f / rate);
        for (std::size_t i = 0; i < n; ++i) {
            l[i] += zl.imag();
            rr[i] += zr.imag();
            zl *= step;
            zr *= step;
        }
        power += 2 * (a * a / 2) * gain2(kShelf48, f) * gain2(kHighPass48, f);
    }
    PinkTones p;
    p.left.assign(l.begin(), l.end());
    p.right.assign(rr.begin(), rr.end());
    p.expected_lufs = -0.691 + 10 * dm::log10(power);
    return p;
}

// Music-like: struck notes of decaying partials with sharp attacks, some
// overlapping, some alone, a quiet passage and a pause.
std::pair<std::vector<float>, std::vector<float>> music(double rate, double seconds, double db) {
    SplitMix64 r(99);
    const auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<double> l(n, 0.0), rr(n, 0.0);
    for (int note = 0; note < 40; ++note) {
        const double start = r.uniform() * (seconds - 1.5);
        if (start > 0.55 * seconds && start < 0.65 * seconds) continue;  // a pause
        const double f0 = 55 * dm::pow(2.0, r.uniform() * 5);
        const double level = (start > 0.3 * seconds && start < 0.45 * seconds ? 0.05 : 1.0) * (0.2 + r.uniform());
        const double pan = r.uniform();
        const auto s0 = static_cast<std::size_t>(start * rate);
        for (int k = 1; k <= 8; ++k) {
            const double a = level / k, decay = 1.5 + k, f = f0 * k;
            std::complex<double> z(0.0, a);
            const std::complex<double> step = dm::polar(dm::exp(-decay / rate), 2 * kPi * f / rate);
            for (std::size_t i = s0; i < n && std::abs(z) > 1e-7; ++i) {
                l[i] += z.real() * (1 - pan);
                rr[i] += z.real() * pan;
                z *= step;
            }
        }
    }
    double peak = 0;
    for (std::size_t i = 0; i < n; ++i) peak = std::max({peak, std::abs(l[i]), std::abs(rr[i])});
    const double g = from_db(db) / peak;
    std::vector<float> fl(n), fr(n);
    for (std::size_t i = 0; i < n; ++i) {
        fl[i] = static_cast<float>(l[i] * g);
        fr[i] = static_cast<float>(rr[i] * g);
    }
    return {fl, fr};
}

double sample_peak(const std::vector<float>& v) {
    double p = 0;
    for (float x : v) p = std::max(p, static_cast<double>(std::abs(x)));
    return p;
}

}  // namespace

TEST(Loudness, KWeightingAt48kIsTheStandardsFilter) {
    // The impulse response of the published cascade against the derived one.
    const std::size_t n = 4000;
    std::vector<double> impulse(n, 0.0), zero(n, 0.0);
    impulse[0] = 1.0;
    const auto power = loudness::k_weighted_power(impulse, zero, 48000);
    ASSERT_EQ(power.size(), n);
    double z[2][2] = {};
    for (std::size_t i = 0; i < n; ++i) {
        double x = impulse[i];
        for (int s = 0; s < 2; ++s) {
            const auto& c = s == 0 ? kShelf48 : kHighPass48;
            const double y = c[0] * x + z[s][0];
            z[s][0] = c[1] * x - c[3] * y + z[s][1];
            z[s][1] = c[2] * x - c[4] * y;
            x = y;
        }
        ASSERT_NEAR(power[i], x * x, 1e-9 * (1 + x * x)) << i;
    }
    // The shorter channel sets the length.
    EXPECT_EQ(loudness::k_weighted_power(impulse, std::span(zero).first(10), 48000).size(), 10u);
}

TEST(Loudness, SinesMeasureAtTheirPublishedLevels) {
    struct Case {
        double rate, freq, db;
        bool both;
        double lufs;
    };
    const Case cases[] = {
        {48000, 997, 0, false, -3.01},  {48000, 997, 0, true, 0.0},      {48000, 1000, -20, false, -23.01},
        {48000, 1000, -20, true, -20.0}, {44100, 1000, -20, true, -20.0}, {96000, 1000, -20, true, -20.0},
        {88200, 1000, -23, true, -23.0}, {48000, 1000, -33, true, -33.0},
    };
    for (const auto& c : cases) {
        const auto s = sine(c.rate, c.freq, c.db, 5);
        const std::vector<float> silent(s.size(), 0.0f);
        const double got = loudness::integrated(s, c.both ? s : silent, c.rate);
        EXPECT_NEAR(got, c.lufs, 0.02) << c.rate << " Hz rate, " << c.freq << " Hz, " << c.db << " dBFS";
    }
}

TEST(Loudness, PinkLikeTonesAtKnownLevels) {
    for (double rate : {44100.0, 48000.0, 96000.0}) {
        auto p = pink_tones(rate, 3, -20);
        const double got = loudness::integrated(p.left, p.right, rate);
        // The standard's own tolerance for its test signals is 0.1 LU; at
        // 48 kHz the filters are the published ones.
        EXPECT_NEAR(got, p.expected_lufs, rate == 48000 ? 0.02 : 0.1) << rate;
        // 15 dB down measures 15 LU lower: nothing here depends on level.
        const float down = static_cast<float>(from_db(-15));
        for (auto* c : {&p.left, &p.right}) {
            for (float& x : *c) x *= down;
        }
        EXPECT_NEAR(loudness::integrated(p.left, p.right, rate), got - 15, 1e-3) << rate;
    }
}

// The EBU's gating test sequences (stereo 1 kHz tones) all measure -23 LUFS.
TEST(Loudness, GatingDropsQuietAndSilentParts) {
    const double rate = 48000;
    auto tone = [&](double db, double seconds) { return sine(rate, 1000, db, seconds); };
    const std::vector<float> sequences[] = {
        join({tone(-36, 10), tone(-23, 60), tone(-36, 10)}),
        join({tone(-72, 10), tone(-36, 10), tone(-23, 60), tone(-36, 10), tone(-72, 10)}),
        join({tone(-26, 20), tone(-20, 20.1), tone(-26, 20)}),
    };
    for (const auto& s : sequences) EXPECT_NEAR(loudness::integrated(s, s, rate), -23.0, 0.05);

    // Digital silence around a 5 s tone counts only in the six gating blocks
    // that straddle the tone's ends (at 3/4, 1/2 and 1/4 of its power), beside
    // the 47 blocks inside it.
    const auto framed =
        join({std::vector<float>(10 * 48000, 0.0f), tone(-23, 5), std::vector<float>(20 * 48000, 0.0f)});
    EXPECT_NEAR(loudness::integrated(framed, framed, rate), -23.0 + 10 * dm::log10(50.0 / 53), 0.01);
}

TEST(Loudness, TooShortSilentOrBroken) {
    const double rate = 48000;
    const auto s = sine(rate, 1000, -20, 1);
    const auto first = [&](std::size_t n) { return std::span<const float>(s).first(n); };
    EXPECT_EQ(loudness::integrated(first(19199), first(19199), rate), -kInf);
    // Exactly 400 ms is one gating block.
    EXPECT_NEAR(loudness::integrated(first(19200), first(19200), rate), -20.0, 0.1);
    // The shorter channel sets the length.
    EXPECT_EQ(loudness::integrated(first(48000), first(19199), rate), -kInf);
    const std::vector<float> silence(48000, 0.0f);
    EXPECT_EQ(loudness::integrated(silence, silence, rate), -kInf);
    auto broken = s;
    broken[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(loudness::integrated(broken, broken, rate), -kInf);
    EXPECT_EQ(loudness::integrated(s, s, 0.0), -kInf);
}

TEST(TruePeak, FindsPeaksBetweenSamples) {
    // A quarter-rate sine sampled at its 45 degree points: every sample is at
    // 1/sqrt(2) of the true peak.
    const auto s = sine(48000, 12000, -6, 0.1, kPi / 4);
    ASSERT_NEAR(20 * dm::log10(sample_peak(s)), -6 - 3.0103, 1e-4);
    const std::vector<float> silent(s.size(), 0.0f);
    EXPECT_NEAR(loudness::true_peak_db(s, silent), -6.0, 0.05);
    EXPECT_NEAR(loudness::true_peak_db(silent, s), -6.0, 0.05);
    // A low tone has its peak on (or next to) samples.
    const auto low = sine(48000, 100, -1, 0.1);
    EXPECT_NEAR(loudness::true_peak_db(low, low), -1.0, 0.01);
    // An isolated full-scale sample rings no higher than itself.
    std::vector<float> click(100, 0.0f);
    click[50] = -1.0f;
    EXPECT_DOUBLE_EQ(loudness::true_peak_db(click, silent), 0.0);
}

TEST(TruePeak, EdgeCases) {
    const std::vector<float> silence(1000, 0.0f);
    EXPECT_EQ(loudness::true_peak_db(silence, silence), -kInf);
    EXPECT_EQ(loudness::true_peak_db({}, {}), -kInf);
    // Channels shorter than a window still count their samples.
    const std::vector<float> few{0.0f, 0.5f, -0.25f};
    EXPECT_DOUBLE_EQ(loudness::true_peak_db(few, {}), 20 * dm::log10(0.5));
    // The right channel is scanned in full, whatever the left's length.
    auto longer = sine(48000, 12000, -6, 0.2, kPi / 4);
    EXPECT_NEAR(loudness::true_peak_db(few, longer), -6.0, 0.05);
    // NaN samples are ignored.
    longer[700] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NEAR(loudness::true_peak_db(few, longer), -6.0, 0.05);
}

TEST(Limiter, SinglePeakLeavesAtTheCeilingAndPullsItsNeighbours) {
    const double rate = 48000;
    const float ceiling = static_cast<float>(from_db(-1));
    auto lim = Limiter::with_ceiling(rate, ceiling);
    const std::size_t look = lim.lookahead();
    ASSERT_EQ(look, 240u);
    std::vector<float> l(50000, 0.5f), r(50000, 0.0f);
    l[1000] = 1.0f;
    const float smallest = lim.process(l, r, 1.0f, 1.0f);
    EXPECT_NEAR(smallest, ceiling, 1e-6);
    EXPECT_LE(l[1000 + look], ceiling * (1 + 1e-6f));
    EXPECT_GE(l[1000 + look], ceiling * (1 - 1e-6f));
    // The gains averaged over the look-ahead dip before the peak and recover
    // after it: every neighbour within the look-ahead is reduced.
    for (std::size_t i = 1000; i < 1000 + look; ++i) EXPECT_LT(l[i], 0.5f) << i;
    for (std::size_t i = 1001 + look; i < 1000 + 2 * look; ++i) EXPECT_LT(l[i], 0.5f) << i;
    EXPECT_EQ(l[999], 0.5f);
    // The release (0.2 s) brings the level back within a second.
    EXPECT_LT(l[1000 + 2 * look + 4800], 0.5f * 0.95f);
    EXPECT_GT(l[49999], 0.5f * 0.99f);
}

TEST(Limiter, KeepsAHotSignalUnderItsCeiling) {
    const double rate = 44100;
    auto [l, r] = music(rate, 6, +9);
    const auto in_l = l, in_r = r;
    const float ceiling = static_cast<float>(from_db(-1));
    auto lim = Limiter::with_ceiling(rate, ceiling);
    const std::size_t look = lim.lookahead();
    float smallest = 1.0f;
    for (std::size_t s = 0; s < l.size(); s += 300) {
        const std::size_t k = std::min<std::size_t>(300, l.size() - s);
        smallest = std::min(smallest, lim.process(std::span(l).subspan(s, k), std::span(r).subspan(s, k), 1.0f, 1.0f));
    }
    EXPECT_LT(smallest, from_db(-9));
    for (std::size_t i = 0; i < l.size(); ++i) {
        ASSERT_LE(std::abs(l[i]), ceiling * (1 + 1e-6f)) << i;
        ASSERT_LE(std::abs(r[i]), ceiling * (1 + 1e-6f)) << i;
        // Only gain: the delayed input, reduced, same sign.
        if (i >= look) {
            ASSERT_LE(std::abs(l[i]), std::abs(in_l[i - look]) * (1 + 1e-6f)) << i;
            ASSERT_GE(l[i] * in_l[i - look], 0.0f) << i;
        }
    }
}

TEST(Limiter, RampsGainsAndZeroesBrokenSamples) {
    auto lim = Limiter::with_ceiling(1000, 10.0f);  // 5 frames of look-ahead
    ASSERT_EQ(lim.lookahead(), 5u);
    std::vector<float> l(20, 1.0f), r(20, 1.0f);
    l[3] = std::numeric_limits<float>::infinity();
    r[4] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(lim.process(l, r, 0.0f, 2.0f), 1.0f);
    for (std::size_t i = 5; i < 20; ++i) {
        const float want = static_cast<float>(i - 5) * 0.1f;
        EXPECT_FLOAT_EQ(l[i], i == 8 ? 0.0f : want) << i;
        EXPECT_FLOAT_EQ(r[i], i == 9 ? 0.0f : want) << i;
    }
    std::vector<float> none;
    EXPECT_EQ(lim.process(none, none, 1.0f, 1.0f), 1.0f);
}

TEST(Limiter, RideRecoversSlowlyAfterALongReduction) {
    const double rate = 48000;
    auto lim = Limiter::with_ride(rate, 0.891f, static_cast<float>(1 - dm::exp(-1 / (0.25 * rate))),
                                  static_cast<float>(5 / rate));
    // Two seconds 10 dB over, then a quiet tone: the gain comes back at about
    // 5 dB per second rather than with the 0.2 s release.
    auto hot = sine(rate, 200, 10 * dm::log10(0.891) * 2 + 10, 2);
    auto quiet = sine(rate, 200, -20, 3);
    auto l = join({hot, quiet});
    auto r = l;
    lim.process(l, r, 1.0f, 1.0f);
    const std::size_t after = hot.size() + lim.lookahead();
    auto level_at = [&](double seconds) {
        const auto at = after + static_cast<std::size_t>(seconds * rate);
        double p = 0;
        for (std::size_t i = at; i < at + 480; ++i) p = std::max(p, static_cast<double>(std::abs(l[i])));
        return 20 * dm::log10(p) + 20;  // reduction still applied, in dB
    };
    EXPECT_LT(level_at(0.5), -4.0);
    EXPECT_GT(level_at(0.5), level_at(0.1));
    EXPECT_NEAR(level_at(2.9), 0.0, 0.1);
}

TEST(Limiter, LiveHoldsADirectCurrentAtItsCeilingAndPassesAQuietOne) {
    const double rate = 48000;
    auto lim = Limiter::live(rate);
    EXPECT_EQ(lim.lookahead(), 240u);
    // Below the ceiling a constant passes unchanged, delayed by the look-ahead.
    std::vector<float> l(4800, 0.5f), r(4800, -0.25f);
    EXPECT_EQ(lim.process(l, r, 1.0f, 1.0f), 1.0f);
    for (std::size_t i = 0; i < 240; ++i) ASSERT_EQ(l[i], 0.0f);
    EXPECT_EQ(l[240], 0.5f);
    EXPECT_EQ(r.back(), -0.25f);

    // A constant twice the ceiling settles at the ceiling: -6 dB of reduction.
    auto hot = Limiter::live(rate);
    std::vector<float> hl(48000, 1.782f), hr(48000, 1.782f);
    const float g = hot.process(hl, hr, 1.0f, 1.0f);
    EXPECT_NEAR(g, 0.5f, 1e-4f);
    for (std::size_t i = 240; i < hl.size(); ++i) ASSERT_LE(hl[i], 0.891f + 1e-5f) << i;
    EXPECT_NEAR(hl.back(), 0.891f, 1e-4f);

    // When the constant falls to a quiet one after a long reduction, the gain
    // climbs back at about 5 dB per second, not with the 0.2 s release.
    std::vector<float> ql(3 * 48000, 0.1f), qr = ql;
    hot.process(ql, qr, 1.0f, 1.0f);
    const auto db_at = [&](double s) { return 20 * dm::log10(ql[240 + static_cast<std::size_t>(s * rate)] / 0.1); };
    EXPECT_NEAR(db_at(0.2), -6.0 + 5 * 0.2, 0.3);
    EXPECT_NEAR(db_at(0.6), -6.0 + 5 * 0.6, 0.3);
    EXPECT_NEAR(db_at(2.0), 0.0, 0.01);
}

TEST(Levelling, ReachesTheTargetUnderTheCeiling) {
    const double rate = 48000;
    const auto [music_l, music_r] = music(rate, 8, -12);
    for (double target : {-23.0, -14.0, -12.5}) {
        auto l = music_l, r = music_r;
        const double before = loudness::integrated(l, r, rate);
        const std::size_t n = l.size();
        const auto got = loudness::level_to(l, r, rate, target, -1.0);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(l.size(), n);
        ASSERT_EQ(r.size(), n);
        EXPECT_DOUBLE_EQ(got->in, before);
        EXPECT_NEAR(got->out, target, 0.1) << target;
        EXPECT_DOUBLE_EQ(loudness::integrated(l, r, rate), got->out);
        EXPECT_LE(loudness::true_peak_db(l, r), -1.0 + 1e-9);
        EXPECT_DOUBLE_EQ(loudness::true_peak_db(l, r), got->peak);
        EXPECT_FALSE(got->at_limit);
        if (target == -12.5) {
            EXPECT_GT(got->deepest, 1.0);
            EXPECT_GT(got->limited_share, 0.0);
            EXPECT_NE(got->says().find("limiter up to"), std::string::npos);
        }
    }
}

TEST(Levelling, KeepsTheEndOfTheRender) {
    // A click in the last millisecond survives the look-ahead delay.
    const double rate = 48000;
    auto l = sine(rate, 440, -20, 2);
    auto r = l;
    l[l.size() - 20] = 0.3f;
    const auto got = loudness::level_to(l, r, rate, -20, -1);
    ASSERT_TRUE(got.has_value());
    const float gain = static_cast<float>(from_db(got->gain));
    EXPECT_NEAR(l[l.size() - 20], 0.3f * gain, 1e-3);
}

TEST(Levelling, AlreadyAtTargetTakesOnePass) {
    const double rate = 48000;
    auto l = sine(rate, 1000, -20, 3);
    auto r = l;
    const double in = loudness::integrated(l, r, rate);
    const double target = in + 0.01;
    const auto got = loudness::level_to(l, r, rate, target, -1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->gain, target - in);
    EXPECT_FALSE(got->at_limit);
    EXPECT_EQ(got->deepest, 0.0);
    EXPECT_NE(got->says().find("; no limiting)"), std::string::npos);
}

TEST(Levelling, StopsAtTheLimitingDepth) {
    const double rate = 48000;
    auto [l, r] = music(rate, 6, -6);
    const double peak0 = loudness::true_peak_db(l, r);
    const double in = loudness::integrated(l, r, rate);
    const double cap = -1.0 - peak0 + 6.0;
    const auto got = loudness::level_to_at_most(l, r, rate, in + cap + 20, -1.0, 6.0);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->at_limit);
    EXPECT_DOUBLE_EQ(got->gain, cap);
    EXPECT_LE(got->peak, -1.0);
    const std::string tail = " (as loud as it goes with its peaks held to the limiter's most)";
    const auto says = got->says();
    EXPECT_EQ(says.substr(says.size() - tail.size()), tail);
}

TEST(Levelling, SilenceIsLeftAlone) {
    std::vector<float> l(48000, 0.0f), r(48000, 0.0f);
    l[10] = 0.0f;
    EXPECT_FALSE(loudness::level_to(l, r, 48000, -14, -1).has_value());
    EXPECT_EQ(l.size(), 48000u);
    std::vector<float> s(100, 0.5f);
    auto t = s;
    EXPECT_FALSE(loudness::level_to(s, t, 48000, -14, -1).has_value());
    EXPECT_EQ(s, std::vector<float>(100, 0.5f));
}

TEST(Levelled, Says) {
    EXPECT_EQ((Levelled{-17.31, -14.04, -1.0, 3.27, 0.0, 0.0, false}.says()),
              "-14.0 LUFS, true peak -1.0 dB (+3.3 dB from -17.3 LUFS; no limiting)");
    EXPECT_EQ((Levelled{-20.0, -9.0, -1.04, 11.0, 3.04, 0.375, false}.says()),
              "-9.0 LUFS, true peak -1.0 dB (+11.0 dB from -20.0 LUFS; limiter up to 3.0 dB, at work 37.5% of the "
              "time)");
    EXPECT_EQ((Levelled{-30.0, -12.5, -1.0, 12.0, 12.0, 1.0 / 3, true}.says()),
              "-12.5 LUFS, true peak -1.0 dB (+12.0 dB from -30.0 LUFS; limiter up to 12.0 dB, at work "
              "33.33333333333333% of the time) (as loud as it goes with its peaks held to the limiter's most)");
    EXPECT_EQ((Levelled{-3.0, -3.0, 0.04, -0.04, 0.049, 0.5, false}.says()),
              "-3.0 LUFS, true peak +0.0 dB (-0.0 dB from -3.0 LUFS; no limiting)");
}

TEST(FadeOut, OnlyARenderThatStillSoundsIsFaded) {
    const double rate = 1000.0;
    // The last 0.1 s (100 frames) all below 1e-4: already died away.
    std::vector<float> left(1000, 0.5f), right(1000, 0.5f);
    std::fill(left.end() - 100, left.end(), 9.9e-5f);
    std::fill(right.end() - 100, right.end(), -9.9e-5f);
    const std::vector<float> before = left;
    EXPECT_FALSE(loudness::fade_out_if_sounding(left, right, rate, 0.5));
    EXPECT_EQ(left, before);

    // One sample of exactly 1e-4 in that window on one side: it fades, the
    // last sample reaches 0 and the fade starts half a second from the end.
    right[950] = 1e-4f;
    EXPECT_TRUE(loudness::fade_out_if_sounding(left, right, rate, 0.5));
    EXPECT_EQ(left[499], 0.5f);
    EXPECT_FLOAT_EQ(left[500], static_cast<float>(0.5 * (1 + std::cos(kPi / 500)) / 2));
    EXPECT_EQ(left[999], 0.0f);
    EXPECT_EQ(right[999], 0.0f);

    // A render of 2 s faded with 4 s: the whole render falls, from its first
    // sample, which keeps nearly all of its level.
    std::vector<float> l2(2000, 1.0f), r2(2000, -1.0f);
    EXPECT_TRUE(loudness::fade_out_if_sounding(l2, r2, rate, 4.0));
    EXPECT_LT(l2[0], 1.0f);
    EXPECT_GT(l2[0], 0.999f);
    EXPECT_NEAR(l2[999], 0.5f, 1e-3);
    EXPECT_EQ(r2[1999], 0.0f);

    // Nothing to fade: empty, or one side empty.
    std::vector<float> none;
    EXPECT_FALSE(loudness::fade_out_if_sounding(none, r2, rate, 4.0));
}
