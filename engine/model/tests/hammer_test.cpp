#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/model/hammer.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using hammer::StrikeInput;
using hammer::StrikeResult;

namespace {

constexpr double kRate = 48000.0;

// A string of a key: stretched partials with slowly rising decay rates.
StrikeInput string_of(std::size_t key, std::size_t modes, double velocity) {
    StrikeInput in;
    in.key = key;
    in.fundamental = 27.5 * dm::exp2(static_cast<double>(key) / 12.0);
    const double b = 1e-4 * dm::exp2(static_cast<double>(key) / 24.0);
    for (std::size_t n = 1; n <= modes; ++n) {
        const double m = static_cast<double>(n);
        in.mode_freqs.push_back(m * in.fundamental * std::sqrt(1.0 + b * m * m));
        in.mode_rates.push_back(0.5 + 0.02 * m * m);
    }
    in.strike_point = 0.12;
    in.strings_struck = key < 8 ? 1 : key < 28 ? 2 : 3;
    in.velocity = velocity;
    return in;
}

struct PlainGuard {
    explicit PlainGuard(bool on) { cpu::force_plain(on); }
    ~PlainGuard() { cpu::force_plain(false); }
};

}  // namespace

TEST(Hammer, CleanBlowsAcrossTheKeyboard) {
    for (std::size_t key : {0u, 39u, 70u, 87u}) {
        const StrikeResult r = hammer::strike(string_of(key, 24, 2.0), kRate);
        ASSERT_EQ(r.amplitudes.size(), 24u);
        ASSERT_EQ(r.phases.size(), 24u);
        EXPECT_EQ(r.contacts, key == 0 ? 2u : 1u) << key;  // the heavy bass hammer bounces
        // Bass contacts last about 6 ms, treble about 1 ms.
        EXPECT_GT(r.contact_time, 0.0003) << key;
        EXPECT_LT(r.contact_time, 0.012) << key;
        for (std::size_t k = 0; k < 24; ++k) {
            EXPECT_TRUE(std::isfinite(r.amplitudes[k]));
            EXPECT_GE(r.phases[k], 0.0);
            EXPECT_LT(r.phases[k], 2.0 * M_PI);
        }
        EXPECT_GT(r.amplitudes[0], 0.0);
    }
    const double bass = hammer::strike(string_of(5, 8, 2.0), kRate).contact_time;
    const double treble = hammer::strike(string_of(85, 8, 2.0), kRate).contact_time;
    EXPECT_GT(bass, 2.0 * treble);
}

TEST(Hammer, LouderBlowsAreLouderAndShorter) {
    const StrikeResult soft = hammer::strike(string_of(39, 16, 0.6), kRate);
    const StrikeResult hard = hammer::strike(string_of(39, 16, 4.0), kRate);
    EXPECT_GT(hard.amplitudes[0], soft.amplitudes[0]);
    EXPECT_LT(hard.contact_time, soft.contact_time);
    // Harder blows brighten: upper modes gain more than the fundamental.
    EXPECT_GT(hard.amplitudes[9] / hard.amplitudes[0], soft.amplitudes[9] / soft.amplitudes[0]);
}

TEST(Hammer, ZeroVelocityNeverTouches) {
    const StrikeResult r = hammer::strike(string_of(39, 12, 0.0), kRate);
    EXPECT_EQ(r.contacts, 0u);
    EXPECT_EQ(r.contact_time, 0.0);
    for (double a : r.amplitudes) EXPECT_EQ(a, 0.0);
}

TEST(Hammer, StrikeAtTheMiddleSilencesEvenModes) {
    StrikeInput in = string_of(39, 12, 2.0);
    in.strike_point = 0.5;
    const StrikeResult r = hammer::strike(in, kRate);
    for (std::size_t k = 1; k < 12; k += 2) EXPECT_LT(r.amplitudes[k], 1e-12 * r.amplitudes[0]) << k;
    EXPECT_GT(r.amplitudes[2], 1e-4 * r.amplitudes[0]);
}

TEST(Hammer, DefaultsForMissingInputs) {
    StrikeInput one = string_of(20, 10, 1.5);
    one.strings_struck = 1;
    StrikeInput none = one;
    none.strings_struck = 0;
    const StrikeResult a = hammer::strike(one, kRate), b = hammer::strike(none, kRate);
    EXPECT_EQ(a.amplitudes, b.amplitudes);
    EXPECT_EQ(a.phases, b.phases);

    StrikeInput padded = one;
    for (std::size_t k = 4; k < padded.mode_rates.size(); ++k) padded.mode_rates[k] = 1.0;
    StrikeInput shortened = one;
    shortened.mode_rates.resize(4);
    EXPECT_EQ(hammer::strike(padded, kRate).amplitudes, hammer::strike(shortened, kRate).amplitudes);

    StrikeInput empty = one;
    empty.mode_freqs.clear();
    const StrikeResult e = hammer::strike(empty, kRate);
    EXPECT_TRUE(e.amplitudes.empty());
    EXPECT_EQ(e.contacts, 1u);
    EXPECT_GT(e.contact_time, 0.0);
}

TEST(Hammer, SlowUndampedModesFollowThePhaseConvention) {
    // Modes far slower than the blow see an impulse: each starts as
    // X sin(w t) with X > 0 in the direction of the hammer's travel. In the
    // result's convention (-1)^m m x(t) = A sin(w t + phase), so an odd mode
    // has a phase near pi and an even one a phase near 0 (or 2 pi).
    StrikeInput in;
    in.key = 10;
    in.fundamental = 100.0;
    in.mode_freqs = {0.5, 1.0, 1.5, 2.0};
    in.mode_rates = {0.0, 0.0, 0.0, 0.0};
    in.velocity = 1.0;
    const StrikeResult r = hammer::strike(in, kRate);
    ASSERT_GE(r.contacts, 1u);
    auto distance = [](double a, double b) {
        const double d = std::fmod(std::fabs(a - b), 2.0 * M_PI);
        return std::fmin(d, 2.0 * M_PI - d);
    };
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_GT(r.amplitudes[k], 0.0);
        EXPECT_LT(distance(r.phases[k], k % 2 == 0 ? M_PI : 0.0), 0.1) << k;
    }
}

TEST(Hammer, ModesThatCannotRingGetZeroAmplitude) {
    // "sustain" 0, "hf_sustain" 0.25 and "hf_ceiling" 0 with a high prompt
    // ratio make the upper modes decay as fast as they swing or faster.
    // Referred back to the first touch, their amplitudes reached 1e100.
    for (std::size_t key : {0u, 20u, 39u, 60u, 87u}) {
        StrikeInput in = string_of(key, 160, 4.8);
        while (!in.mode_freqs.empty() && in.mode_freqs.back() > 20000.0) in.mode_freqs.pop_back();
        in.mode_rates.resize(in.mode_freqs.size());
        for (std::size_t k = 0; k < in.mode_freqs.size(); ++k) {
            const double f = in.mode_freqs[k];
            in.mode_rates[k] = 14.0 * (15.0 + 1.8e-4 * f * f);
        }
        if (in.mode_rates.size() > 3) in.mode_rates[3] = 1e6;  // exp(sigma t) overflows
        const StrikeResult r = hammer::strike(in, kRate);
        std::size_t silent = 0;
        for (std::size_t k = 0; k < in.mode_freqs.size(); ++k) {
            const double w = 2.0 * M_PI * in.mode_freqs[k];
            EXPECT_TRUE(std::isfinite(r.amplitudes[k]));
            EXPECT_TRUE(std::isfinite(r.phases[k]));
            EXPECT_LT(r.amplitudes[k], 0.05) << key << " mode " << k;
            if (in.mode_rates[k] >= w) {
                EXPECT_EQ(r.amplitudes[k], 0.0) << k;
            }
            silent += r.amplitudes[k] == 0.0;
        }
        EXPECT_GT(silent, 0u) << key;
    }
    // The same modes at ordinary rates all ring.
    const StrikeResult calm = hammer::strike(string_of(20, 100, 4.8), kRate);
    for (double a : calm.amplitudes) EXPECT_GT(a, 0.0);
}

TEST(Hammer, AModeDeadBeforeTheHammerLeavesDoesNotRing) {
    // Two underdamped modes at 5 kHz: one falls by far more than 60 dB over
    // the few milliseconds of the blow, the other rings on.
    StrikeInput in = string_of(39, 2, 2.0);
    in.mode_freqs = {262.0, 5000.0, 5000.0};
    in.mode_rates = {1.0, 4000.0, 300.0};
    const StrikeResult r = hammer::strike(in, kRate);
    ASSERT_GT(4000.0 * 0.002, 6.907755278982137);
    ASSERT_LT(300.0 * 0.01, 6.907755278982137);
    EXPECT_EQ(r.amplitudes[1], 0.0);
    EXPECT_EQ(r.phases[1], 0.0);
    EXPECT_GT(r.amplitudes[2], 0.0);
}

TEST(Hammer, VectorAndPlainStepsGiveTheSameBits) {
    if (!cpu::has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
    SplitMix64 rng(2718);
    for (int trial = 0; trial < 12; ++trial) {
        StrikeInput in = string_of(static_cast<std::size_t>(rng.uniform() * 88.0), 1 + trial * 13 % 161,
                                   0.4 + 4.4 * rng.uniform());
        for (double& r : in.mode_rates) r *= 0.1 + 30.0 * rng.uniform();
        in.strike_point = 0.06 + 0.14 * rng.uniform();
        in.stiffness_scale = 0.1 + 10.0 * rng.uniform();
        in.exponent_offset = rng.uniform() - 0.6;
        in.mass_scale = 0.5 + rng.uniform();
        StrikeResult vec, plain;
        {
            PlainGuard g(false);
            vec = hammer::strike(in, kRate);
        }
        {
            PlainGuard g(true);
            plain = hammer::strike(in, kRate);
        }
        ASSERT_EQ(vec.amplitudes, plain.amplitudes) << trial;
        ASSERT_EQ(vec.phases, plain.phases) << trial;
        ASSERT_EQ(vec.contact_time, plain.contact_time);
        ASSERT_EQ(vec.contacts, plain.contacts);
    }

    // The step itself, on a random bank with an odd mode count.
    hammer::ModeBank a;
    for (auto* list : {&a.decay, &a.cosine, &a.sine, &a.wd, &a.sigma, &a.shape, &a.stiff, &a.x, &a.v}) {
        for (int k = 0; k < 37; ++k) list->push_back(0.1 + rng.uniform());
    }
    hammer::ModeBank b = a;
    hammer::ModeBank c = a;
    SplitMix64 f1(99), f2(99);
    for (int step = 0; step < 50; ++step) {
        hammer::modes_step_avx2(b, 3.0 * f1.uniform(), 0.01);
        hammer::modes_step_plain(c, 3.0 * f2.uniform(), 0.01);
    }
    EXPECT_EQ(b.x, c.x);
    EXPECT_EQ(b.v, c.v);
}

TEST(HammerDeathTest, WrappedKeyStopsTheProgram) {
    StrikeInput in = string_of(39, 4, 1.0);
    in.key = static_cast<std::uint8_t>(20 - 21);
    EXPECT_DEATH(hammer::strike(in, kRate), "key index");
}
