/*
 * Checks the Model built from a parameter set, a sample rate and an instrument seed. Construction
 * derives the per-key unison detunes, key gains, soundboard modes and response; the model then
 * answers tuning, inharmonicity, sustain, damper and hammer questions per key index, and keeps a
 * strike cache shared across threads. Several tests rebuild the model's seeded draws with
 * SplitMix64 streams and compare value by value, so they pin the order and number of draws in each
 * stream. Knobs are set through the local with() helper, which records a failure for any rejected
 * name or value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "engine/model/hammer.hpp"
#include "engine/model/model.hpp"
#include "engine/params/params.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;

namespace {

// Sample rate of every model under test; the defaults test checks it is stored as given.
constexpr double kRate = 48000.0;

// Builds a Params from name/value pairs applied in order, so a later pair for the same knob wins.
// A rejected set is a non-fatal failure tagged with the knob name, and the remaining pairs still
// apply.
Params with(std::initializer_list<std::pair<const char*, double>> knobs) {
    Params p;
    for (const auto& [name, value] : knobs) EXPECT_TRUE(p.set(name, value).ok()) << name;
    return p;
}

}  // namespace

TEST(Model, DefaultsGiveTheNeutralPiano) {
    const Model m(Params(), kRate, 1);
    // Neutral defaults: no strand strength, no voice amount, no per-key parameter sets, and an
    // empty strike cache until a strike is asked for.
    EXPECT_EQ(m.strands.strength, 0.0);
    EXPECT_EQ(m.voice.amount(), 0.0);
    EXPECT_TRUE(m.key_params.empty());
    EXPECT_EQ(m.sample_rate, kRate);
    EXPECT_EQ(m.seed, 1u);
    EXPECT_EQ(m.strike_cache_size(), 0u);
    // One detune vector per key, sized to that key's string count, and a positive finite gain per
    // key.
    ASSERT_EQ(m.detunes.size(), kKeyCount);
    for (std::size_t k = 0; k < kKeyCount; ++k) {
        EXPECT_EQ(m.detunes[k].size(), model::string_count(k));
        EXPECT_TRUE(std::isfinite(m.key_gains[k]));
        EXPECT_GT(m.key_gains[k], 0.0);
    }
    // The age drift adds nothing at "age" 0, whatever the tone seed.
    const Model seeded(with({{"seed", 77}, {"seed_knobs", 1}, {"seed_spread", 0}}), kRate, 1);
    // Equality is exact, so every draw from the tone seed must add exactly zero while age is 0.
    EXPECT_EQ(seeded.detunes, m.detunes);
}

TEST(Model, UnisonDetunesSitAcrossTheSpread) {
    // "even_keys" 1 leaves 0.15 of the scatter; without unison there is none.
    const Model flat(with({{"unison", 0}}), kRate, 3);
    // With unison 0 every detune on every key is exactly zero, scatter included.
    for (const auto& key : flat.detunes) {
        for (double d : key) EXPECT_EQ(d, 0.0);
    }
    // unison_register 0 keeps the width 4 over the whole keyboard, so each key's strings sit on an
    // even line from -2 to +2 cents.
    const Model m(with({{"unison", 4}, {"unison_register", 0}}), kRate, 3);
    // Starting at index 8 skips the single-string keys, where n - 1 would be zero and the base
    // line below divides by it.
    for (std::size_t k = 8; k < kKeyCount; ++k) {
        const auto& d = m.detunes[k];
        const std::size_t n = d.size();
        for (std::size_t j = 0; j < n; ++j) {
            // Even spread: for three strings at width 4, j = 0, 1, 2 gives -2, 0 and +2.
            const double base = 4.0 * (static_cast<double>(j) / static_cast<double>(n - 1) - 0.5);
            // The scatter bound for width 4 is 0.25 * 4 * 0.15 * 3.464, about 0.52 cents; the
            // 1e-12 absorbs rounding.
            EXPECT_LE(std::fabs(d[j] - base), 0.25 * 4.0 * 0.15 * 3.464 + 1e-12);
        }
    }
    EXPECT_EQ(m.detunes[0].size(), 1u);
    // Only the instrument seed differs (4 against 3), yet the detunes differ: the scatter follows
    // the instrument seed.
    EXPECT_NE(Model(with({{"unison", 4}}), kRate, 4).detunes, Model(with({{"unison", 4}}), kRate, 3).detunes);

    // An aged piano: some keys drift, others stay; the drift follows the tone
    // seed and grows with age.
    const Model young(with({{"seed", 9}}), kRate, 3);
    const Model old(with({{"seed", 9}, {"age", 1}}), kRate, 3);
    const Model other(with({{"seed", 10}, {"age", 1}}), kRate, 3);
    // Same tone seed and instrument seed, only age differs, and the detunes move; a different tone
    // seed at the same age gives a different drift.
    EXPECT_NE(old.detunes, young.detunes);
    EXPECT_NE(old.detunes, other.detunes);
}

TEST(Model, DetunesAgeDriftAndBoardModesFollowTheirSeededStreams) {
    // The unison scatter draws four uniforms per string from the instrument
    // seed, keys and strings in order.
    const double w = 4.0;
    // Share of the scatter left after evening: 1 - 0.85 * even_keys, so 0.15 at even_keys 1, and
    // the scatter scale below is 0.25 * 4 * 0.15 = 0.15 cents per unit normal.
    const double e = 1.0 - 0.85 * 1.0;  // "even_keys" 1
    const Model young(with({{"seed", 9}, {"unison", w}, {"unison_register", 0}}), kRate, 3);
    // Scatter stream seeded from instrument seed 3 XOR kGolden; it must be consumed key by key,
    // string by string, as the model does, for the values to match.
    SplitMix64 scatter(3 ^ kGolden);
    for (std::size_t k = 0; k < kKeyCount; ++k) {
        const std::size_t n = model::string_count(k);
        for (std::size_t j = 0; j < n; ++j) {
            // Single-string keys have no spread, only scatter.
            const double base = n == 1 ? 0.0 : w * (static_cast<double>(j) / static_cast<double>(n - 1) - 0.5);
            EXPECT_NEAR(young.detunes[k][j], base + 0.25 * w * e * scatter.gaussian(), 1e-12) << k << ' ' << j;
        }
    }

    // The age drift draws 22 values per key from the tone seed; at "age" 1 it
    // adds to the same scatter.
    const Model old(with({{"seed", 9}, {"unison", w}, {"unison_register", 0}, {"age", 1}}), kRate, 3);
    // The age stream is seeded from the tone seed 9, not the instrument seed 3, XORed with its own
    // constant.
    SplitMix64 age(9 ^ 0x9E37DF5972550242ULL);
    std::size_t drifting = 0;
    for (std::size_t k = 0; k < kKeyCount; ++k) {
        const std::size_t n = model::string_count(k);
        // A key drifts when its first uniform falls under 0.4 (0.08 + 0.32); the remaining draws
        // are taken whether it drifts or not, so one key's outcome never shifts the next key's
        // draws.
        const bool drifts = 0.08 + 0.32 > age.uniform();
        const double shift = 5.0 * age.gaussian();
        const double string_shift = 9.0 * age.gaussian();
        // The string singled out for the extra shift: the uniform scaled by n gives 0 to n - 1,
        // and the min below caps it at the last string.
        const auto string = static_cast<std::size_t>(age.uniform() * static_cast<double>(n));
        const double rough[3] = {age.gaussian(), age.gaussian(), age.gaussian()};
        drifting += drifts;
        for (std::size_t j = 0; j < n; ++j) {
            // Every string gets 0.8 of its own roughness value; the index is capped at 2, so
            // strings past the third reuse the third value.
            double want = 0.8 * rough[std::min<std::size_t>(j, 2)];
            // Drifting keys add the key-wide shift to all strings, and the chosen string adds its
            // own shift on top.
            if (drifts) want += shift + (j == std::min(string, n - 1) ? string_shift : 0.0);
            // Compared as old minus young, so the shared unison scatter cancels and only the age
            // part is checked.
            EXPECT_NEAR(old.detunes[k][j] - young.detunes[k][j], want, 1e-9) << k << ' ' << j;
        }
    }
    // At least one key drifts and at least one does not.
    EXPECT_GT(drifting, 0u);
    EXPECT_LT(drifting, kKeyCount);

    // Soundboard modes: three uniforms per mode from the instrument seed.
    const Model board(Params(), kRate, 11);
    // Board stream from instrument seed 11 XOR its own constant, three uniforms taken per mode in
    // order.
    SplitMix64 s(11 ^ 0x9E3779B97A417638ULL);
    double f = 50.0;
    for (std::size_t i = 0; i < 8; ++i) {
        // t is the log position of f between 50 Hz and 6000 Hz: 0 at 50 Hz, 1 at 6000 Hz.
        const double t = dm::log(f / 50.0) / dm::log(6000.0 / 50.0);
        const double u1 = s.uniform(), u2 = s.uniform(), u3 = s.uniform();
        const BoardMode& m = board.soundboard.modes.at(i);
        EXPECT_NEAR(m.freq, f, 1e-9 * f);
        // Ring time falls from 0.55 s at 50 Hz toward a tenth of that at 6000 Hz, scaled by 0.7 to
        // 1.3 from u1.
        EXPECT_NEAR(m.t60, 0.55 * dm::pow(0.1, t) * (0.7 + 0.6 * u1), 1e-12);
        // Level falls gently with frequency about 150 Hz and is scaled by 0.4 to 1.4 from u2.
        EXPECT_NEAR(m.level, dm::pow(f / 150.0, -0.15) * (0.4 + u2), 1e-12);
        // Spacing to the next mode is 0.5 to 1.5 times (0.4 % of f plus 18 Hz); from 50 Hz that is
        // 9.1 to 27.3 Hz.
        f += (0.5 + u3) * (0.004 * f + 18.0);
    }
}

TEST(Model, FundamentalAndInharmonicity) {
    for (double stretch : {0.0, 1.0, 1.5}) {
        for (double tuning : {415.0, 440.0, 466.0}) {
            const Model m(with({{"stretch", stretch}, {"tuning", tuning}}), kRate, 1);
            // Key index 48 lands exactly on the tuning knob whatever the stretch, so stretch
            // pivots on that key.
            EXPECT_EQ(m.fundamental(48), tuning);
        }
    }
    const Model m(Params(), kRate, 1);
    // Stretch 1: the top goes 35.7 cents sharp, the bottom 19.4 flat.
    EXPECT_NEAR(1200.0 * dm::log2(m.fundamental(87) / (440.0 * dm::exp2(39.0 / 12.0))),
                35.7 * dm::pow(39.0 / 48.0, 2.26), 1e-9);
    // Bottom key 0 against 27.5 Hz; the check above measures the top key against equal temperament
    // 39 semitones above the 440 Hz key, expecting 35.7 * (39/48)^2.26 cents.
    EXPECT_NEAR(1200.0 * dm::log2(m.fundamental(0) / 27.5), -19.4, 1e-9);

    // "size" 1: size factor 1.
    EXPECT_NEAR(m.inharmonicity_of(24), dm::pow(10.0, -4.06), 1e-18);
    // Log10 inharmonicity is -4.06 at key 24 and rises 0.037 per key above it (key 50: 26 keys
    // up); below it the slope is 0.0166 per key (key 10: 14 keys down), and size 1.5 scales by
    // 2.4^-0.8.
    EXPECT_NEAR(m.inharmonicity_of(50), dm::pow(10.0, 26 * 0.037 - 4.06), 1e-15);
    const Model big(with({{"size", 1.5}}), kRate, 1);
    EXPECT_NEAR(big.inharmonicity_of(10), dm::pow(10.0, 14 * 0.0166 - 4.06) * dm::pow(2.4, -0.8),
                1e-17);
    const Model small(with({{"size", 0}}), kRate, 1);
    // A small instrument (size 0) has stiffer strings at the same key.
    EXPECT_GT(small.inharmonicity_of(10), m.inharmonicity_of(10));
}

TEST(Model, SoundboardModesAndResponse) {
    // Lowest mode per size: 50 Hz at size 1 and 1.5, 70 Hz at 0.5, 90 Hz at 0.
    for (const auto& [size, start] : {std::pair{1.0, 50.0}, {1.5, 50.0}, {0.0, 90.0}, {0.5, 70.0}}) {
        const Model m(with({{"size", size}}), kRate, 11);
        ASSERT_FALSE(m.soundboard.modes.empty());
        EXPECT_EQ(m.soundboard.modes.front().freq, start);
        double last = 0.0;
        for (const BoardMode& b : m.soundboard.modes) {
            // Modes rise strictly and all stay under 6000 Hz.
            EXPECT_GT(b.freq, last);
            EXPECT_LT(b.freq, 6000.0);
            last = b.freq;
        }
    }
    const Model m(Params(), kRate, 11);
    const auto& r = m.soundboard.response;
    // The response is 1200 (log2 frequency, gain) points from 25 Hz to 20 kHz, with every gain
    // positive.
    ASSERT_EQ(r.size(), 1200u);
    EXPECT_NEAR(r.front().first, dm::log2(25.0), 1e-12);
    EXPECT_NEAR(r.back().first, dm::log2(20000.0), 1e-12);
    double log_sum = 0.0;
    for (const auto& [x, g] : r) {
        EXPECT_GT(g, 0.0);
        log_sum += dm::log(g);
    }
    EXPECT_NEAR(log_sum / 1200.0, 0.0, 0.5);  // about 1 on average
    // A different instrument seed gives different modes.
    EXPECT_NE(Model(Params(), kRate, 12).soundboard.modes, m.soundboard.modes);
}

TEST(Model, SustainAndDamperRates) {
    // top_dampers 0: key 67 still has a damper, key 68 has none, so its damping rate and damper
    // strength are 0.
    const Model m(with({{"top_dampers", 0}}), kRate, 1);
    EXPECT_GT(m.sustain_rates(67, 1000.0).damp_rate, 0.0);
    EXPECT_EQ(m.sustain_rates(68, 1000.0).damp_rate, 0.0);
    EXPECT_EQ(model::damper_strength(m.params.values, 68), 0.0);
    // damper 0.5 at key 70 gives 0.25 with the default damper_scale and the bare 0.5 with
    // damper_scale 0.
    EXPECT_EQ(model::damper_strength(with({{"damper", 0.5}}).values, 70), 0.25);
    EXPECT_EQ(model::damper_strength(with({{"damper", 0.5}, {"damper_scale", 0}}).values, 70), 0.5);

    const Model d(Params(), kRate, 1);
    // Key 24 has a 40 s fundamental ring at "sustain" 1 (here 0.45); a full
    // damper is a 0.9 s ring at low frequencies.
    const SustainRates r = d.sustain_rates(24, 20.0);
    // High-frequency loss weight for key 24: 0.3 + 0.2 * 24/45, about 0.407.
    const double hf = 0.3 + 0.2 * 24.0 / 45.0;
    // ln(1000) = 6.9078 turns a 60 dB ring time into a rate: here over 40 * 0.45 = 18 s, plus a
    // loss term growing with 20^2 = 400 and divided by the sustain 0.45.
    EXPECT_NEAR(r.rate, 6.9078 / (40.0 * 0.45) + 4.5e-7 * hf / 0.45 * 400.0 / (1.0 + (20.0 / 4500.0) * (20.0 / 4500.0)),
                1e-9);
    // The 0.9 s damper ring is shortened by the factor 1 + f / 6000.
    EXPECT_NEAR(r.damp_rate, 6.9078 * (1.0 + 20.0 / 6000.0) / 0.9, 1e-12);
    // "sustain" 0 is floored at 0.01: finite, fast.
    const Model dead(with({{"sustain", 0}, {"hf_ceiling", 0}}), kRate, 1);
    // sustain 0 with hf_ceiling 0 still yields a finite rate, and at least 40 times the default's
    // at 100 Hz.
    EXPECT_TRUE(std::isfinite(dead.sustain_rates(40, 5000.0).rate));
    EXPECT_GT(dead.sustain_rates(40, 100.0).rate, 40.0 * d.sustain_rates(40, 100.0).rate);
}

TEST(Model, HammerShapeAndExcitation) {
    const Model m(Params(), kRate, 1);
    // Key 39 at velocity 0.75, soft pedal off.
    const HammerShape h = m.hammer(39, 0.75, false);
    const double f0 = m.fundamental(39);
    EXPECT_EQ(h.key, 39u);
    // At the default hardness 0.5 the felt factor 1.1 * 0.5 + 0.45 is exactly 1, leaving 2.4 f0 +
    // 350 Hz.
    EXPECT_NEAR(h.cutoff_hz, (1.1 * 0.5 + 0.45) * (2.4 * f0 + 350.0), 1e-9);
    const double x = 39.0 / 87.0;
    // Slope: base 2, a velocity term, a treble term growing with the cube of key/87, and a bass
    // term that is zero here since 39 is above 36.
    EXPECT_NEAR(h.slope, 2.0 + 1.2 * 0.8 * 0.25 + 2.6 * x * x * x + 2.0 * 0.6 * (1.0 - 39.0 / 36.0 > 0 ? 1.0 - 39.0 / 36.0 : 0.0),
                1e-12);
    // The soft pedal darkens and steepens.
    const HammerShape soft = m.hammer(39, 0.75, true);
    // Soft pedal: cutoff times 0.75 and slope plus 0.5.
    EXPECT_NEAR(soft.cutoff_hz, h.cutoff_hz * 0.75, 1e-9);
    EXPECT_NEAR(soft.slope, h.slope + 0.5, 1e-12);
    // Very soft felt: the cutoff never drops below 1.6 f0 (times the velocity term).
    EXPECT_NEAR(m.hammer_of(39, 0.0, false, 0.0).cutoff_hz,
                std::fmax((0.45) * (2.4 * f0 + 350.0) * dm::exp2(-4.0 * 0.8 * 0.75), 1.6 * f0 * dm::exp2(-0.8 * 0.75)),
                1e-9);

    // Partials below 70 Hz are removed; the strike point's comb dips partials.
    EXPECT_LT(m.excitation(1, 30.0, h), 0.2 * m.excitation(1, 300.0, h));
    // Strike point 0.12 of the string, at which the comb term below is evaluated.
    const double p = 0.12;
    // Comb |sin(pi p)| raised to 1 - 0.7 x^2, times the hammer low-pass 1 / (1 +
    // (f/cutoff)^slope), over the low cut's 1 + (70/1000)^2 at 1000 Hz.
    EXPECT_NEAR(m.excitation(1, 1000.0, h),
                dm::pow(std::fabs(dm::sin(M_PI * p)), 1.0 - 0.7 * x * x) /
                    (1.0 + dm::pow(1000.0 / h.cutoff_hz, h.slope)) / (1.0 + (0.07 * 0.07)),
                1e-12);
}

TEST(Model, KeyGainsNormaliseTheRuleEnergy) {
    for (const Params& p : {Params(), with({{"hardness", 0.9}, {"size", 0.3}})}) {
        const Model m(p, kRate, 5);
        for (std::size_t k = 0; k < kKeyCount; ++k) {
            // With key gains applied, the rule energy at velocity 0.75 is 0 dB up to key 58, then
            // falls linearly in dB to -13 dB at key 87; key 72 expects -13 * 14/29, about -6.3 dB.
            // This holds for both parameter sets.
            const double e = m.rule_energy(k, m.hammer(k, 0.75, false)) * m.key_gains[k] * m.key_gains[k];
            const double expect = dm::pow(10.0, -13.0 / 10.0 * std::fmax((static_cast<double>(k) - 58.0) / 29.0, 0.0));
            EXPECT_NEAR(e / expect, 1.0, 1e-12) << k;
        }
    }
}

TEST(Model, CurvesMakePerKeySets) {
    Params p;
    // A hardness curve of eight offsets across the keyboard; key index 3 takes the first offset,
    // -0.4.
    p.curves.push_back({knob_index("hardness"), {-0.4, -0.3, -0.2, -0.1, 0.1, 0.2, 0.3, 0.4}});
    const Model m(p, kRate, 1);
    ASSERT_EQ(m.key_params.size(), kKeyCount);
    // Key index 3 is MIDI 24 (C1): hardness 0.5 - 0.4.
    EXPECT_NEAR(knob(m.key_set(3), "hardness"), 0.1, 1e-12);
    // The per-key set feeds hammer(): its cutoff equals hammer_of with that key's own hardness,
    // and it is darker than the neutral model's.
    EXPECT_EQ(m.hammer(3, 0.75, false).cutoff_hz, m.hammer_of(3, 0.75, false, knob(m.key_set(3), "hardness")).cutoff_hz);
    EXPECT_LT(m.hammer(3, 0.75, false).cutoff_hz, Model(Params(), kRate, 1).hammer(3, 0.75, false).cutoff_hz);
    // 200 - 200 + 87 is 87; the address check shows key_set returns a reference into key_params.
    EXPECT_EQ(&m.key_set(200 - 200 + 87), &m.key_params[87]);
}

TEST(Model, DefaultPresetCarriesItsDamperCurve) {
    const Result<Params> p = params::preset("default");
    ASSERT_TRUE(p.ok());
    const Model m(*p, kRate, 1);
    ASSERT_EQ(m.key_params.size(), kKeyCount);
    // The model's per-key damper strength matches the preset's on_key result for MIDI k + 21, so
    // the preset's damper curve reaches every key set.
    for (std::size_t k = 0; k < kKeyCount; ++k) {
        EXPECT_EQ(model::damper_strength(m.key_set(k).values, k),
                  model::damper_strength(p->on_key(static_cast<std::uint8_t>(k + 21)).values, k));
    }
}

TEST(Model, SeedCases) {
    // Case C without a variation seed: neutral.
    EXPECT_EQ(Model(with({{"variation", 100}}), kRate, 1).strands.strength, 0.0);
    // Case C with a variation seed: its character at strength 50, scaled by the variation.
    const Model c(with({{"variation_seed", 31}, {"variation", 100}}), kRate, 1);
    // The character at strength 50 sets the strand strength, whatever the variation.
    EXPECT_GT(c.voice.amount(), 0.0);
    EXPECT_EQ(c.strands.strength, voice::Character::of(31, 50.0).spread);
    // Case A: the character knob draws the six settings.
    const Model a(with({{"seed", 5}, {"character", 100}}), kRate, 1);
    EXPECT_EQ(a.strands.strength, voice::Character::of(5, 100.0).spread);
    EXPECT_EQ(a.voice.amount(), voice::Character::of(5, 100.0).range);
    // Case B: the knobs as set, and the template's layout varied by the seed.
    const Model b(with({{"seed", 5}, {"seed_knobs", 1}, {"seed_spread", 1.7}, {"template", 6}}), kRate, 1);
    EXPECT_EQ(b.strands.strength, 1.7);
    // template 6 gives two voice layers.
    EXPECT_EQ(b.voice.layers().size(), 2u);
    const Model t(with({{"seed", 6}, {"seed_knobs", 1}}), kRate, 1);
    // The template's group layout equals the one seed 6 gives without a template, while the frames
    // still follow seed 5.
    EXPECT_EQ(b.strands.group_of, t.strands.group_of);
    EXPECT_NE(b.strands.frames, t.strands.frames);
}

TEST(Model, FreeFunctions) {
    // unison_share with these first and third arguments gives exactly 0, and 1 - 2^-17 in the
    // third case.
    EXPECT_EQ(model::unison_share(1.0, 2.0, 1, 1.0, 0.5), 0.0);
    EXPECT_EQ(model::unison_share(1.0, 2.0, 3, 1.0, 1.0), 0.0);
    EXPECT_EQ(model::unison_share(0.0, 0.0, 3, 1.0, 0.9), 1.0 - dm::exp2(-17.0));
    // cos(a t) = 0.5 at t = pi / (3a).
    EXPECT_NEAR(model::unison_share(2.0, 0.0, 2, 0.0, 0.5), M_PI / 6.0, 1e-4);

    // character_share is 0 without a seed; with one it is 0, 0.2, 1 and 2 at character 0, 20, 50
    // and 100.
    EXPECT_EQ(model::character_share(with({{"character", 100}})), 0.0);
    EXPECT_EQ(model::character_share(with({{"seed", 3}, {"character", 50}})), 1.0);
    EXPECT_EQ(model::character_share(with({{"seed", 3}, {"character", 100}})), 2.0);
    EXPECT_EQ(model::character_share(with({{"seed", 3}, {"character", 0}})), 0.0);
    EXPECT_EQ(model::character_share(with({{"seed", 3}, {"character", 20}})), 0.2);
}

TEST(Model, SameInputsSameInstrument) {
    const Params p = with({{"seed", 1234}, {"age", 0.5}, {"variation_seed", 99}});
    // a and b share Params and instrument seed and must agree exactly in every seeded part; c
    // differs only in instrument seed 43.
    const Model a(p, kRate, 42), b(p, kRate, 42), c(p, kRate, 43);
    EXPECT_EQ(a.detunes, b.detunes);
    EXPECT_EQ(a.key_gains, b.key_gains);
    EXPECT_EQ(a.soundboard.modes, b.soundboard.modes);
    EXPECT_EQ(a.soundboard.response, b.soundboard.response);
    EXPECT_EQ(a.strands.frames, b.strands.frames);
    EXPECT_EQ(a.strands.links(40, 300.0, 0.5), b.strands.links(40, 300.0, 0.5));
    EXPECT_EQ(a.voice.level_db(40, 3, 800.0), b.voice.level_db(40, 3, 800.0));
    EXPECT_NE(a.detunes, c.detunes);
    EXPECT_NE(a.soundboard.modes, c.soundboard.modes);
}

TEST(Model, StrikeCacheSharesOneStrikeAcrossThreads) {
    const Model m(Params(), kRate, 1);
    // The soft flag is the only field that differs from the entry looked up at the end of the
    // test.
    const StrikeKey key{39, 90, false, 24};
    // Builds a strike on 24 harmonic modes and returns (amplitude, phase) pairs; all eight threads
    // pass this same computation.
    auto compute = [&m] {
        hammer::StrikeInput in;
        in.key = 39;
        in.fundamental = m.fundamental(39);
        for (std::size_t n = 1; n <= 24; ++n) {
            in.mode_freqs.push_back(static_cast<double>(n) * in.fundamental);
            in.mode_rates.push_back(1.0 + static_cast<double>(n));
        }
        in.strings_struck = 3;
        in.velocity = 2.5;
        const hammer::StrikeResult r = hammer::strike(in, m.sample_rate);
        std::vector<std::pair<double, double>> list;
        for (std::size_t i = 0; i < r.amplitudes.size(); ++i) list.emplace_back(r.amplitudes[i], r.phases[i]);
        return list;
    };
    std::vector<StrikeList> got(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        // Eight threads ask for the same key at once; each keeps the shared list handle
        // strike_cached returns.
        threads.emplace_back([&, t] { got[t] = m.strike_cached(key, compute); });
    }
    for (auto& t : threads) t.join();
    // One entry exists after the race, and every thread's list equals the cached one.
    EXPECT_EQ(m.strike_cache_size(), 1u);
    const StrikeList cached = m.strike_lookup(key);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), 24u);
    for (const StrikeList& g : got) EXPECT_EQ(*g, *cached);
    // Later asks are served from the cache, not recomputed.
    EXPECT_EQ(m.strike_cached(key, [] { return std::vector<std::pair<double, double>>{}; }), cached);
    // Another soft state is another entry.
    EXPECT_FALSE(m.strike_lookup({39, 90, true, 24}));
}

TEST(ModelDeathTest, WrappedKeysStopTheProgram) {
    const Model m(Params(), kRate, 1);
    // 20 - 21 wraps to 255 in uint8_t; as a key index, like size_t(-1) and 255 below, it is past
    // the keyboard and aborts with a message containing key index.
    const std::uint8_t wrapped = static_cast<std::uint8_t>(20 - 21);
    EXPECT_DEATH(m.fundamental(wrapped), "key index");
    EXPECT_DEATH(m.sustain_rates(static_cast<std::size_t>(-1), 100.0), "key index");
    EXPECT_DEATH(model::damper_strength(m.params.values, 255), "key index");
    // Index 106 (MIDI 127) is past the 88 keys yet accepted, and pitch keeps rising.
    EXPECT_GT(m.fundamental(106), m.fundamental(87));  // MIDI 127 is still a key
}
