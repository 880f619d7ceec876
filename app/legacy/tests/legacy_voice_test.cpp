// One note of the whole-song renderer: decaying partials against their closed
// form, the damper switching a partial's decay without a phase jump, the end
// of partials at -120 dB (and those that never sound), the attack shaping,
// the noise burst, the attack residual, and the vector path against the plain
// one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "app/legacy/legacy_voice.hpp"
#include "engine/util/cpu.hpp"

using namespace corvalune;
using render::DamperSegment;

namespace {

constexpr double kRate = 48000.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

NoteSpec partials_only(std::vector<Partial> partials) {
    NoteSpec spec;
    spec.partials = std::move(partials);
    return spec;
}

// amp e^(-rate t) sin(w t + phase), with the damped rate added from `damped_from` on.
double closed_form(const Partial& p, double t, double damped_from = kInf) {
    const double decay = p.rate * t + (t > damped_from ? p.damp_rate * (t - damped_from) : 0.0);
    return p.amp * std::exp(-decay) * std::sin(2.0 * std::numbers::pi * p.freq * t + p.phase);
}

struct Plain {
    Plain() { cpu::force_plain(true); }
    ~Plain() { cpu::force_plain(false); }
};

}  // namespace

TEST(LegacyVoice, OnePartialFollowsItsClosedFormToMinus120Decibels) {
    const Partial p{440.0, 0.5, 3.0, 40.0, 0.7};
    const DamperSegment window[] = {{0.0, 10.0, false}};
    const std::vector<float> v = render::render_voice(partials_only({p}), window, kRate, 1);

    // It stops where 0.5 e^(-3 t) reaches 1e-6.
    const double end = std::log(0.5 / 1e-6) / 3.0;
    EXPECT_NEAR(render::partial_end(p, window), end, 1e-12);
    ASSERT_EQ(v.size(), static_cast<std::size_t>(std::ceil(end * kRate)) + 1);
    for (std::size_t i = 0; i + 1 < v.size(); ++i) {
        ASSERT_NEAR(v[i], closed_form(p, static_cast<double>(i) / kRate), 1e-7) << i;
    }
    EXPECT_EQ(v.back(), 0.0f);  // the partial's last index is not played
}

TEST(LegacyVoice, ADampedSegmentShortensTheSoundWithoutAPhaseJump) {
    const Partial p{261.6, 0.8, 1.0, 25.0, 0.0};
    const DamperSegment lifted[] = {{0.0, 4.0, false}};
    const DamperSegment released[] = {{0.0, 0.25, false}, {0.25, 4.0, true}};
    const std::vector<float> free = render::render_voice(partials_only({p}), lifted, kRate, 1);
    const std::vector<float> damped = render::render_voice(partials_only({p}), released, kRate, 1);

    ASSERT_LT(damped.size(), free.size() / 4);
    const std::size_t boundary = 12000;
    for (std::size_t i = 0; i < boundary; ++i) ASSERT_EQ(damped[i], free[i]) << i;
    // From the boundary on the same sinusoid runs on under the faster decay.
    for (std::size_t i = boundary; i + 1 < damped.size(); ++i) {
        ASSERT_NEAR(damped[i], closed_form(p, static_cast<double>(i) / kRate, 0.25), 1e-7) << i;
    }
    const double end = 0.25 + (std::log(0.8) - 0.25 * 1.0 - std::log(1e-6)) / 26.0;
    EXPECT_NEAR(render::partial_end(p, released), end, 1e-12);

    // The damper coming back up turns the decay back down, phase still unbroken.
    const DamperSegment tapped[] = {{0.0, 0.25, false}, {0.25, 0.3, true}, {0.3, 4.0, false}};
    const std::vector<float> back = render::render_voice(partials_only({p}), tapped, kRate, 1);
    for (const double t : {0.31, 1.0, 2.5}) {
        const double level = 0.8 * std::exp(-t - 25.0 * 0.05);
        const double expected = level * std::sin(2.0 * std::numbers::pi * p.freq * t);
        const auto i = static_cast<std::size_t>(std::lround(t * kRate));
        EXPECT_NEAR(back[i], expected, 1e-7) << t;
    }
}

TEST(LegacyVoice, PartialsThatNeverSoundAndPartialsThatNeverEnd) {
    const DamperSegment window[] = {{0.0, 0.5, false}, {0.5, 2.0, true}};
    struct Case {
        const char* what;
        Partial partial;
        std::size_t length;  // samples of the voice
        bool sounds;
    };
    const Case cases[] = {
        {"below the floor, decaying", {440.0, 5e-7, 2.0, 0.0, 0.0}, 1, false},
        // Its end time is minus infinity: no decay ever brings it up to the floor.
        {"below the floor, no decay", {440.0, 5e-7, 0.0, 0.0, 0.0}, 1, false},
        {"silent", {440.0, 0.0, 0.0, 0.0, 0.0}, 1, false},
        {"no decay at all", {440.0, 0.25, 0.0, 0.0, 0.3}, 96001, true},
        // Negative amplitudes (a string's swell-in) end by their magnitude.
        {"negative, no decay", {440.0, -0.25, 0.0, 0.0, 0.3}, 96001, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> v = render::render_voice(partials_only({c.partial}), window, kRate, 1);
        ASSERT_EQ(v.size(), c.length);
        double energy = 0.0;
        for (const float x : v) energy += static_cast<double>(x) * x;
        EXPECT_EQ(energy > 0.0, c.sounds);
        if (c.sounds) {
            EXPECT_NEAR(v[95999], closed_form(c.partial, 95999 / kRate), 1e-7);
        }
    }
    // Beside a sounding partial, one that never sounds changes nothing.
    const Partial loud{300.0, 0.5, 4.0, 0.0, 0.0};
    const std::vector<float> alone = render::render_voice(partials_only({loud}), window, kRate, 1);
    EXPECT_EQ(render::render_voice(partials_only({cases[1].partial, loud}), window, kRate, 1), alone);
    // Without segments nothing sounds.
    EXPECT_EQ(render::render_voice(partials_only({loud}), {}, kRate, 1), std::vector<float>(1, 0.0f));
    EXPECT_EQ(render::render_voice(partials_only({}), window, kRate, 1), std::vector<float>(1, 0.0f));
}

TEST(LegacyVoice, TheAttackRampAndTheOnsetShapeOnlyThePartialSum) {
    const Partial p{1000.0, 0.3, 2.0, 0.0, 1.0};
    const DamperSegment window[] = {{0.0, 3.0, false}};
    NoteSpec spec = partials_only({p});
    spec.ramp = 0x1p-7;    // 375 samples at 48 kHz
    spec.onset = 0x1p-10;  // 46.875 samples
    const std::vector<float> v = render::render_voice(spec, window, kRate, 1);
    for (std::size_t i = 0; i < 500; ++i) {
        const double x = static_cast<double>(i);
        double shape = x < 375.0 ? 0.5 - 0.5 * std::cos(std::numbers::pi * x / 375.0) : 1.0;
        if (x < 328.0) shape *= 1.0 - std::exp(-x / 46.875);  // over 7 time constants
        ASSERT_NEAR(v[i], shape * closed_form(p, x / kRate), 1e-7) << i;
    }

    // The burst and the residual come in unshaped, after the partials.
    NoteSpec bare;
    bare.residual = std::vector<float>{0.5f, -0.25f, 0.125f};
    bare.ramp = 0.01;
    bare.onset = 0.01;
    const std::vector<float> residual = render::render_voice(bare, window, kRate, 1);
    EXPECT_EQ(residual, (std::vector<float>{0.5f, -0.25f, 0.125f}));
}

TEST(LegacyVoice, TheNoiseBurstIsSeededBandPassedAndShort) {
    const Partial p{220.0, 0.2, 1.0, 0.0, 0.0};
    const DamperSegment window[] = {{0.0, 5.0, false}};
    const NoteSpec plain = partials_only({p});
    NoteSpec noisy = plain;
    noisy.noise = NoiseBurst{0.05, 3000.0, 0x1p-7};
    const std::vector<float> without = render::render_voice(plain, window, kRate, 7);
    const std::vector<float> with = render::render_voice(noisy, window, kRate, 7);
    ASSERT_EQ(with.size(), without.size());

    const std::size_t burst = 3000;  // 8 decay time constants
    double noise = 0.0;
    for (std::size_t i = 0; i < burst; ++i) noise += std::fabs(with[i] - without[i]);
    EXPECT_GT(noise, 1.0);
    EXPECT_EQ(with[0], without[0]);  // the burst rises from nothing
    for (std::size_t i = burst; i < with.size(); ++i) ASSERT_EQ(with[i], without[i]) << i;

    EXPECT_EQ(render::render_voice(noisy, window, kRate, 7), with);
    EXPECT_NE(render::render_voice(noisy, window, kRate, 8), with);
}

TEST(LegacyVoice, AResidualLongerThanThePartialsLengthensTheVoice) {
    const Partial p{440.0, 0.5, 200.0, 0.0, 0.0};
    const DamperSegment window[] = {{0.0, 1.0, false}};
    NoteSpec spec = partials_only({p});
    const std::size_t partial_length = render::render_voice(spec, window, kRate, 1).size();
    std::vector<float> residual(partial_length + 1000);
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = 1e-3f * static_cast<float>(i % 7);
    spec.residual = residual;
    const std::vector<float> v = render::render_voice(spec, window, kRate, 1);
    ASSERT_EQ(v.size(), residual.size());
    for (std::size_t i = partial_length; i < v.size(); ++i) ASSERT_EQ(v[i], residual[i]);
}

TEST(LegacyVoice, TheVectorPathGivesThePlainPathsBits) {
    // Enough partials to fill several groups, ending at different times,
    // across damper changes.
    std::vector<Partial> partials;
    for (int k = 1; k <= 37; ++k) {
        partials.push_back({110.0 * k * (1.0 + 1e-4 * k * k), 0.3 / k, 0.5 + 0.4 * k, 3.0 * k, 0.1 * k});
    }
    NoteSpec spec = partials_only(partials);
    spec.ramp = 0.003;
    spec.onset = 0.0005;
    spec.noise = NoiseBurst{0.02, 2500.0, 0.02};
    const DamperSegment segments[] = {{0.0, 0.4, false}, {0.4, 0.9, true}, {0.9, 1.3, false}, {1.3, 6.0, true}};
    const std::vector<float> fast = render::render_voice(spec, segments, kRate, 99);
    std::vector<float> plain;
    {
        const Plain force;
        plain = render::render_voice(spec, segments, kRate, 99);
    }
    EXPECT_EQ(fast, plain);
}
