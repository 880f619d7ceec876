/*
 * Tests the note builder stage by stage. set_up fills a Context from the model, the tables and the
 * key; rule_partials, measure_partials, floor_decays, even_purity, match_tone, string_partials and
 * the phantom, transient, ping and onset stages each read and change that Context, and build runs
 * the whole chain into a NoteSpec. Small hand-made fixture tables, wrapped with notes::fixed and
 * held by one static Fixtures instance, give each stage known numbers to check; counting sources
 * show which tables a note asks for. Rebuilt SplitMix64 streams pin the draw order, and full
 * sweeps, thread races and FNV hashes of fixed notes guard the final output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>
#include <vector>

#include "engine/model/model.hpp"
#include "engine/model/notes.hpp"
#include "engine/params/params.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using notes::Context;
using notes::Tables;

namespace {

constexpr double kRate = 48000.0;
// Detail presets for the three quality levels, computed at compile time.
constexpr NoteDetail kDraft = note_detail(QualityLevel::Draft);
constexpr NoteDetail kRegular = note_detail(QualityLevel::Regular);
constexpr NoteDetail kFinal = note_detail(QualityLevel::Final);

// A parameter set with the given knobs, and a straight velocity curve unless
// the knobs say otherwise, so that table look-ups see the velocity asked for.
Params with(std::initializer_list<std::pair<const char*, double>> knobs) {
    Params p;
    // velocity_curve 0 is set first, so a pair naming velocity_curve later overrides it.
    EXPECT_TRUE(p.set("velocity_curve", 0).ok());
    for (const auto& [name, value] : knobs) EXPECT_TRUE(p.set(name, value).ok()) << name;
    return p;
}

// ---------------------------------------------------------------------------
// Fixture tables: small, hand-made, with telling shapes.

// Three measured keys (57, 60, 63) at two velocity layers, 12 partials each.
// Partial 12 has no level anywhere; partial 11 has a level but no decay.
NoteData fixture_note(double f0, double tilt) {
    // Partial n sits at n * f0, giving twelve partials per key in both layers.
    NoteData nd;
    for (int n = 1; n <= 12; ++n) nd.freq.push_back(f0 * n);
    for (int layer = 0; layer < 2; ++layer) {
        std::vector<std::optional<double>> amp;
        std::vector<std::optional<Decay>> dec;
        for (int n = 1; n <= 12; ++n) {
            if (n == 12) {
                amp.push_back(std::nullopt);
            } else {
                // Level is -tilt * (n - 1) dB, 6 dB lower in layer 0; for tilt 2, partial 2 reads
                // -2 dB in the loud layer and -8 dB in the soft one.
                amp.push_back(-tilt * (n - 1) - (layer == 0 ? 6.0 : 0.0));
            }
            if (n == 11) {
                dec.push_back(std::nullopt);
            } else {
                // Decay values differ per partial (0.4 + 0.15 n, 4 + n, -18 - n), so a shifted
                // index shows.
                dec.push_back(Decay{0.4 + 0.15 * n, 4.0 + n, -18.0 - n});
            }
        }
        nd.amp_db.push_back(amp);
        nd.decay.push_back(dec);
    }
    return nd;
}

// Layers at velocities 35 and 91, and three keys at 220, 261.6 and 311.1 Hz; the same tilt on each
// key.
Voicing fixture_voicing(double tilt) {
    Voicing v;
    v.velocities = {35, 91};
    v.notes.emplace_back(57, fixture_note(220.0, tilt));
    v.notes.emplace_back(60, fixture_note(261.6, tilt));
    v.notes.emplace_back(63, fixture_note(311.1, tilt));
    return v;
}

// Two velocity columns at 40 and 100 holding a and b dB for all 88 keys; velocity 70 lies halfway
// and reads (a + b) / 2, so strike gives 9 dB and strike_evened 6 dB.
Regulation fixture_regulation(double a, double b) {
    Regulation r;
    r.velocities = {40, 100};
    r.db.assign(88, {a, b});
    return r;
}

// Tone curve over frequency ratios 1, 4 and 16, falling 0, -3 and -9 dB, one velocity, the same at
// keys 21 and 108, with a 1.5 dB level.
ToneMatch fixture_tone() {
    ToneMatch t;
    t.keys = {21, 108};
    t.velocities = {60};
    t.ratios = {1, 4, 16};
    t.db = {{{0.0, -3.0, -9.0}}, {{0.0, -3.0, -9.0}}};
    t.level = {{1.5}, {1.5}};
    return t;
}

// Three bands for key 60; each entry holds a level and a ring time, and the 30-40 kHz band lies
// above any partial the note makes.
Ping fixture_ping() {
    Ping p;
    p.velocities = {60};
    p.bands = {{1500, 2500}, {2500, 4000}, {30000, 40000}};
    Ping::Layers layers{{Ping::Entry{-30, 0.5}, Ping::Entry{-40, 0.3}, Ping::Entry{-20, 0.2}}};
    p.notes.emplace_back(60, layers);
    return p;
}

RingTable fixture_ring() {
    RingTable r;
    r.velocities = {60};
    // Late slopes for partials 1 and 3 only: partial 2 carries 1's ratio.
    r.late.assign(88, {{-3.0, std::nullopt, -6.0}});
    // An after-level step of -4 dB at every key.
    r.after.assign(88, {-4.0});
    return r;
}

RingTone fixture_ring_tone() {
    RingTone t;
    // Ring tone of 0, -6 and -12 dB for the first three partials of every key.
    t.partials.assign(88, {0.0, -6.0, -12.0});
    return t;
}

Residual fixture_residual() {
    Residual r;
    // 25 edges give 24 bands evenly spaced in log frequency from 40 Hz to 20 kHz, 500 times
    // higher.
    for (int i = 0; i <= 24; ++i) r.band_edges.push_back(40.0 * dm::pow(500.0, i / 24.0));
    r.velocities = {60};
    Residual::Layers layers(1);
    // Every band gets the same envelope at the one velocity for key 60.
    for (int b = 0; b < 24; ++b) layers[0].push_back(Residual::Envelope{-20.0, 0.01, -200.0, -60.0});
    r.notes.emplace_back(60, layers);
    return r;
}

// Tilts tell the voicings apart: 2 dB per partial for the main tables, 4 for the evened ones, 1
// for the top ones, and the regulation pairs are distinct too.
struct Fixtures {
    Voicing voicing = fixture_voicing(2.0);
    Voicing evened = fixture_voicing(4.0);
    Voicing top = fixture_voicing(1.0);
    Regulation strike = fixture_regulation(6.0, 12.0);
    Regulation strike_evened = fixture_regulation(3.0, 9.0);
    Regulation built_in = fixture_regulation(1.0, -1.0);
    Regulation top_level = fixture_regulation(0.5, 0.5);
    ToneMatch tone = fixture_tone();
    Ping ping = fixture_ping();
    RingTable ring = fixture_ring();
    RingTone ring_tone = fixture_ring_tone();
    Residual residual = fixture_residual();

    // fixed() takes the addresses of these fields, so the Fixtures must outlive the Tables; the
    // static instance from fixtures() does.
    Tables tables() const {
        Tables t;
        t.c5 = notes::fixed(&voicing);
        t.c5_clean = notes::fixed(&voicing);
        t.c5_evened = notes::fixed(&evened);
        t.c5_clean_evened = notes::fixed(&evened);
        t.c5_top = notes::fixed(&top);
        t.c5_top_clean = notes::fixed(&top);
        t.strike = notes::fixed(&strike);
        t.strike_evened = notes::fixed(&strike_evened);
        t.built_in = notes::fixed(&built_in);
        t.top_level = notes::fixed(&top_level);
        t.tone_c5 = notes::fixed(&tone);
        t.tone_even = notes::fixed(&tone);
        t.ping = notes::fixed(&ping);
        t.ring = notes::fixed(&ring);
        t.ring_tone = notes::fixed(&ring_tone);
        t.residual = notes::fixed(&residual);
        return t;
    }
};

const Fixtures& fixtures() {
    // Built once on first use; a function-local static is initialised once even when threads reach
    // it together.
    static const Fixtures f;
    return f;
}

// Runs the stages up to and including the measured data.
Context measured_context(const Model& m, const Tables& t, std::uint8_t midi, std::uint8_t v,
                         const NoteDetail& d = kFinal) {
    // Note seed 99, soft pedal off; the stages after measure_partials are left for the test to
    // run.
    Context ctx = notes::set_up(m, t, midi, v, false, d, 99);
    notes::rule_partials(m, ctx);
    notes::measure_partials(t, ctx);
    return ctx;
}

bool finite(const Partial& p) {
    return std::isfinite(p.freq) && std::isfinite(p.amp) && std::isfinite(p.rate) && std::isfinite(p.damp_rate) &&
           std::isfinite(p.phase);
}

// FNV-1a over the bits of everything a note holds.
std::uint64_t note_hash(const NoteSpec& s) {
    // Hashing raw bytes ties the result to exact bit patterns: 0.0 and -0.0 differ, and any change
    // in rounding moves the hash.
    std::uint64_t h = 0xCBF29CE484222325ULL;
    auto mix = [&h](const void* data, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 0x100000001B3ULL;
        }
    };
    auto mix_d = [&mix](double x) { mix(&x, sizeof x); };
    for (const Partial& p : s.partials) {
        mix_d(p.freq);
        mix_d(p.amp);
        mix_d(p.rate);
        mix_d(p.damp_rate);
        mix_d(p.phase);
    }
    mix(s.strand_of.data(), s.strand_of.size());
    if (s.noise) {
        mix_d(s.noise->level);
        mix_d(s.noise->centre_hz);
        mix_d(s.noise->decay_time);
    }
    // Residuals hold float samples, so their byte length is size times sizeof(float).
    if (s.residual) mix(s.residual->data(), s.residual->size() * sizeof(float));
    if (s.residual_second) mix(s.residual_second->data(), s.residual_second->size() * sizeof(float));
    // Attack scalars are mixed in this fixed order; reordering the list changes every hash.
    for (double x : {s.ramp, s.onset, s.knock_level, s.knock_time, s.impact_level, s.contact_time, s.impact_time,
                     s.pan, s.damper}) {
        mix_d(x);
    }
    return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

TEST(NoteSetUp, VelocityCurve) {
    const Model flat(with({{"velocity_curve", 0}}), kRate, 1);
    // Curve 0 leaves velocity 64 as it is.
    EXPECT_EQ(notes::set_up(flat, Tables{}, 60, 64, false, kFinal, 1).velocity, 64);
    const Model curved(with({{"velocity_curve", -1}}), kRate, 1);
    // Curve -1 takes 64 down to 32 while keeping the ends 1 and 127.
    EXPECT_EQ(notes::set_up(curved, Tables{}, 60, 64, false, kFinal, 1).velocity, 32);
    EXPECT_EQ(notes::set_up(curved, Tables{}, 60, 1, false, kFinal, 1).velocity, 1);
    EXPECT_EQ(notes::set_up(curved, Tables{}, 60, 127, false, kFinal, 1).velocity, 127);
}

TEST(NoteSetUp, CeilingOffDropsTheKeyCeilingAndTheRegisterMix) {
    const Model m(with({{"hf_ceiling", 0}, {"prompt_ratio", 6}}), kRate, 1);
    const Context ctx = notes::set_up(m, Tables{}, 60, 80, false, kFinal, 1);
    // hf_ceiling 0 zeroes the key ceiling and the ev, hv and mix terms.
    EXPECT_EQ(ctx.key_ceiling, 0.0);
    EXPECT_EQ(ctx.ev, 0.0);
    EXPECT_EQ(ctx.hv, 0.0);
    EXPECT_EQ(ctx.mix, 0.0);
    // k = 39 lies between E(30) = 0.43 and E(50) = 1.0, F(30) = 0.9 and F(50) = 0.55; "decay_register" 1 picks F.
    const double f = 0.9 + (0.55 - 0.9) * 9.0 / 20.0;
    // prompt = 1 + f * (prompt_ratio - 1); f = 0.9 - 0.35 * 9/20 = 0.7425, so prompt is 4.7125.
    EXPECT_NEAR(ctx.prompt, 1.0 + f * 5.0, 1e-12);
}

TEST(NoteSetUp, StringsAndShares) {
    const Model m(Params(), kRate, 1);
    // MIDI 21 and 28 have one string carrying the whole share; 29 has two.
    for (const std::uint8_t midi : {21, 28}) {
        const Context ctx = notes::set_up(m, Tables{}, midi, 80, false, kFinal, 1);
        EXPECT_EQ(ctx.strings, 1u);
        EXPECT_EQ(ctx.share1, 1.0);
    }
    EXPECT_EQ(notes::set_up(m, Tables{}, 29, 80, false, kFinal, 1).strings, 2u);
    // At key 60, Draft detail builds two strings where Final builds three.
    EXPECT_EQ(notes::set_up(m, Tables{}, 60, 80, false, kDraft, 1).strings, 2u);
    EXPECT_EQ(notes::set_up(m, Tables{}, 60, 80, false, kFinal, 1).strings, 3u);
}

TEST(NoteSetUp, TablesAreOnlyAskedWhenToneMatchingIsOn) {
    const Fixtures& fx = fixtures();
    std::atomic<int> asked{0};
    Tables t = fx.tables();
    const Regulation* strike = &fx.strike;
    // Each regulation source counts its calls and returns the strike fixture.
    t.strike = [&asked, strike] {
        ++asked;
        return strike;
    };
    t.built_in = [&asked, strike] {
        ++asked;
        return strike;
    };
    t.top_level = [&asked, strike] {
        ++asked;
        return strike;
    };
    // A measured-strike prompt model would read the strike tables, were the
    // note measured; at 0.4 it is not.
    const Model off(with({{"tone_match", 0.4}, {"regulation_model", 0}, {"prompt_model", 1}}), kRate, 1);
    // tone_match 0.4 leaves the note unmeasured, so no source is asked and strike_db stays 0.
    const Context a = notes::set_up(off, t, 60, 80, false, kFinal, 1);
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(a.strike_db, 0.0);
    EXPECT_FALSE(a.measured);

    const Model on(with({{"tone_match", 1}, {"regulation_model", 0}, {"prompt_model", 1}, {"even_keys", 0.5},
                         {"strike", 2}}),
                   kRate, 1);
    const Context b = notes::set_up(on, t, 60, 70, false, kFinal, 1);
    // tone_match 1 asks each of the three sources exactly once; the strike level blends table and
    // evened values by even_keys, times strike: 2 * (9 + (6 - 9) * 0.5) = 15 dB.
    EXPECT_EQ(asked.load(), 3);
    EXPECT_TRUE(b.measured);
    // At velocity 70 the fixture strike table gives 9 dB, its evened form 6 dB.
    EXPECT_NEAR(b.strike_db, 2.0 * (9.0 + (6.0 - 9.0) * 0.5), 1e-12);
}

TEST(NoteSetUp, LevelFollowsTablesAndSoftPedal) {
    const Fixtures& fx = fixtures();
    const Model m(with({{"regulation_model", 0}, {"treble_fall", 1}, {"tone_match", 1}}), kRate, 1);
    const Context none = notes::set_up(m, Tables{}, 60, 70, false, kFinal, 1);
    const Context with_tables = notes::set_up(m, fx.tables(), 60, 70, false, kFinal, 1);
    // Tone-match level 1.5 dB, key level 0 dB at velocity 70, treble 0.5 dB.
    EXPECT_NEAR(with_tables.level / none.level, dm::pow(10.0, 2.0 / 20.0), 1e-12);
    // tone_table is set only when a tone table was supplied.
    EXPECT_TRUE(with_tables.tone_table);
    EXPECT_FALSE(none.tone_table);
    const Context soft = notes::set_up(m, Tables{}, 60, 70, true, kFinal, 1);
    // The soft pedal scales the level by 0.8 here.
    EXPECT_NEAR(soft.level / none.level, 1.0 - 0.4 * 0.5, 1e-12);
}

TEST(NoteSetUp, ANoteWithoutToneMatchOrResidualLoadsNoTable) {
    // Every source counts its questions; the answers are the fixtures.
    const Fixtures& fx = fixtures();
    std::atomic<int> asked{0};
    // Wraps any table pointer in a Source that counts each call and returns that table.
    auto counting = [&asked]<class T>(const T* table) {
        return notes::Source<T>([&asked, table] {
            ++asked;
            return table;
        });
    };
    Tables t;
    // All nine voicing sources share one counter through the assignment chain.
    t.c5 = t.c5_top = t.every_key = t.c5_clean = t.c5_evened = t.c5_top_clean = t.c5_top_evened =
        t.c5_clean_evened = t.c5_top_clean_evened = counting(&fx.voicing);
    t.strike = t.strike_evened = t.built_in = t.top_level = counting(&fx.strike);
    t.tone_c5 = t.tone_even = counting(&fx.tone);
    t.ping = counting(&fx.ping);
    t.ring = counting(&fx.ring);
    t.ring_tone = counting(&fx.ring_tone);
    t.residual = counting(&fx.residual);
    // With tone_match and residual at 0, notes at all three qualities still get rule partials, yet
    // no source is asked.
    const Model m(with({{"tone_match", 0}, {"residual", 0}}), kRate, 1);
    for (const NoteDetail& d : {kDraft, kRegular, kFinal}) {
        EXPECT_FALSE(notes::build(m, t, 70, 90, false, d, 1).partials.empty());
    }
    EXPECT_EQ(asked.load(), 0);
    const Model on(with({{"tone_match", 1}, {"residual", 1}}), kRate, 1);
    (void)notes::build(on, t, 70, 90, false, kFinal, 1);
    // With both on, build asks at least one source.
    EXPECT_GT(asked.load(), 0);
}

// ---------------------------------------------------------------------------
// Hammer spectrum and rule partials

TEST(NoteRule, WithoutHammerModelTheRuleIsTheExcitation) {
    const Model m(with({{"hammer_model", 0}}), kRate, 1);
    // hammer_model 0: rule_partials leaves the strike cache empty, and each rule partial is the
    // excitation at its own frequency with phase 0.
    Context ctx = notes::set_up(m, Tables{}, 60, 90, false, kFinal, 1);
    notes::rule_partials(m, ctx);
    EXPECT_EQ(m.strike_cache_size(), 0u);
    ASSERT_FALSE(ctx.rule.empty());
    for (std::size_t i = 0; i < ctx.rule.size(); ++i) {
        EXPECT_EQ(ctx.rule[i].freq, notes::partial_freq(i + 1, ctx.f0, ctx.inharmonicity));
        EXPECT_EQ(ctx.rule[i].amp, m.excitation(i + 1, ctx.rule[i].freq, ctx.hammer));
        EXPECT_EQ(ctx.rule[i].phase, 0.0);
    }
    // Cut at the frequency limit.
    EXPECT_LE(ctx.rule.back().freq, ctx.fmax);
    // The next partial number would pass fmax, so the list ends at the last partial under the
    // limit.
    EXPECT_GT(notes::partial_freq(ctx.rule.size() + 1, ctx.f0, ctx.inharmonicity), ctx.fmax);
}

TEST(NoteRule, FullHammerModelTakesTheStrike) {
    const Model m(with({{"hammer_model", 1}}), kRate, 1);
    // Key 50 at Regular; the full hammer model takes amplitudes and phases from the cached strike
    // list.
    Context ctx = notes::set_up(m, Tables{}, 50, 90, false, kRegular, 1);
    notes::rule_partials(m, ctx);
    ASSERT_TRUE(ctx.strike);
    EXPECT_EQ(m.strike_cache_size(), 1u);
    const auto& list = *ctx.strike;
    ASSERT_EQ(list.size(), ctx.rule.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Amplitudes are floored at 1e-30; the tolerance is relative, with an absolute floor for
        // tiny values.
        EXPECT_NEAR(ctx.rule[i].amp, num::max(list[i].first, 1e-30), 1e-12 * list[i].first + 1e-300);
        EXPECT_EQ(ctx.rule[i].phase, list[i].second);
    }
    // The strike list keeps the rule energy.
    double er = 0.0, es = 0.0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const double e = m.excitation(i + 1, ctx.rule[i].freq, ctx.hammer);
        er += e * e;
        es += list[i].first * list[i].first;
    }
    EXPECT_NEAR(es, er, 1e-9 * er);

    // The soft pedal keys another entry; the same note reuses its own.
    Context soft = notes::set_up(m, Tables{}, 50, 90, true, kRegular, 1);
    notes::rule_partials(m, soft);
    EXPECT_EQ(m.strike_cache_size(), 2u);
    // Note seed 2 with the same key, velocity and soft state reuses the cached entry, equal by
    // pointer.
    Context again = notes::set_up(m, Tables{}, 50, 90, false, kRegular, 2);
    notes::rule_partials(m, again);
    EXPECT_EQ(m.strike_cache_size(), 2u);
    EXPECT_EQ(again.strike.get(), ctx.strike.get());
}

TEST(NoteRule, ZeroPartialBoundGivesNoStringPartials) {
    const Model m(Params(), kRate, 1);
    // A detail whose first field is 0 gives no string partials and no strand entries.
    const NoteSpec s = notes::build(m, Tables::process(), 60, 90, false, NoteDetail{0, 3, true}, 5);
    EXPECT_TRUE(s.partials.empty());
    EXPECT_TRUE(s.strand_of.empty());
}

// ---------------------------------------------------------------------------
// Measured partial data

TEST(NoteMeasured, EmptyWithoutToneMatchOrTables) {
    const Fixtures& fx = fixtures();
    // With between_keys 0, measured_list stays empty if tone_match is 0 or there are no tables,
    // and fills only with both.
    const Model off(with({{"tone_match", 0}, {"between_keys", 0}}), kRate, 1);
    EXPECT_TRUE(measured_context(off, fx.tables(), 60, 70).measured_list.empty());
    const Model on(with({{"between_keys", 0}}), kRate, 1);
    EXPECT_TRUE(measured_context(on, Tables{}, 60, 70).measured_list.empty());
    EXPECT_FALSE(measured_context(on, fx.tables(), 60, 70).measured_list.empty());
}

TEST(NoteMeasured, EveryKeyFallsBackToTheRawTableForKeysItLacks) {
    const Fixtures& fx = fixtures();
    Tables t = fx.tables();
    const Voicing every = fixture_voicing(3.0);  // keys 57, 60, 63 only
    t.every_key = notes::fixed(&every);
    // between_keys 3 selects the every-key table; the other knobs at 0 leave its levels unaltered.
    const Model m(with({{"between_keys", 3}, {"even_keys", 0}, {"treble_fall", 0}, {"ring_model", 0},
                        {"ring_tone", 0}, {"build_model", 0}}),
                  kRate, 1);
    // Key 60 is in every_key; velocity 91 is the loud layer, so partial 2 reads -3 dB from tilt 3.
    const Context on_key = measured_context(m, t, 60, 91);
    EXPECT_TRUE(on_key.every_key_used);
    ASSERT_TRUE(on_key.measured_list[1]);
    EXPECT_NEAR(on_key.measured_list[1]->amp_db, -3.0, 1e-12);
    // Key 61 is not in every_key, so the c5 fixture is read; all its keys share tilt 2, so any key
    // between them reads -2 dB for partial 2.
    const Context between = measured_context(m, t, 61, 91);
    EXPECT_FALSE(between.every_key_used);
    ASSERT_TRUE(between.measured_list[1]);
    EXPECT_NEAR(between.measured_list[1]->amp_db, -2.0, 1e-12);  // the raw fixture (tilt 2)
}

TEST(NoteMeasured, EvenKeysBlendsDecaysButNotLevels) {
    const Fixtures& fx = fixtures();
    Voicing evened = fixture_voicing(4.0);
    for (auto& [key, note] : evened.notes) {
        for (auto& layer : note.decay) {
            for (auto& d : layer) {
                // The evened copy has four times the sigma_after on every decay entry.
                if (d) d->sigma_after *= 4.0;
            }
        }
    }
    Tables t = fx.tables();
    t.c5_evened = notes::fixed(&evened);
    const Model m(with({{"between_keys", 0}, {"even_keys", 0.5}, {"treble_fall", 0}, {"ring_model", 0},
                        {"ring_tone", 0}, {"build_model", 0}}),
                  kRate, 1);
    const Context ctx = measured_context(m, t, 60, 91);
    const Context plain = measured_context(
        Model(with({{"between_keys", 0}, {"even_keys", 0}, {"treble_fall", 0}, {"ring_model", 0}, {"ring_tone", 0},
                    {"build_model", 0}}),
              kRate, 1),
        t, 60, 91);
    ASSERT_TRUE(ctx.measured_list[2] && plain.measured_list[2]);
    // Levels are untouched by the evened table, whose tilt is 4.
    EXPECT_EQ(ctx.measured_list[2]->amp_db, plain.measured_list[2]->amp_db);
    // Twice, not 2.5 times: with even_keys 0.5 the decays blend in the log domain, sqrt(1 * 4) =
    // 2.
    EXPECT_NEAR(ctx.measured_list[2]->sigma_after, 2.0 * plain.measured_list[2]->sigma_after, 1e-12);
}

TEST(NoteMeasured, TrebleFallPicksTheTopTableForPartialsOnlyItKnows) {
    const Fixtures& fx = fixtures();
    Voicing main = fixture_voicing(2.0);
    for (auto& [key, note] : main.notes) {
        for (auto& layer : note.amp_db) layer[3].reset();  // partial 4 unknown to the main table
    }
    Tables t = fx.tables();
    t.c5 = notes::fixed(&main);
    // Reads partial 4 at key 60, loud layer, for a given treble_fall.
    auto entry = [&](double tf) {
        const Model m(with({{"between_keys", 0}, {"even_keys", 0}, {"treble_fall", tf}, {"ring_model", 0},
                            {"ring_tone", 0}, {"build_model", 0}}),
                      kRate, 1);
        return measured_context(m, t, 60, 91).measured_list[3];
    };
    // treble_fall 0.7 takes partial 4 from the top table, -3 dB at tilt 1; at 0.3 partial 4 stays
    // unknown.
    const auto high = entry(0.7);
    ASSERT_TRUE(high);
    EXPECT_NEAR(high->amp_db, -3.0, 1e-12);  // the top fixture (tilt 1)
    EXPECT_FALSE(entry(0.3));
}

TEST(NoteMeasured, LateRingRatioCarriesToPartialsWithoutAValue) {
    const Fixtures& fx = fixtures();
    auto list = [&](double rm) {
        const Model m(with({{"between_keys", 0}, {"even_keys", 0}, {"treble_fall", 0}, {"ring_model", rm},
                            {"ring_tone", 0}, {"build_model", 0}, {"tone_match", 1}}),
                      kRate, 1);
        return measured_context(m, fx.tables(), 60, 60).measured_list;
    };
    const auto base = list(0);
    const auto late = list(1);
    ASSERT_TRUE(base[0] && base[1] && late[0] && late[1]);
    // 8.6859 is 20 / ln 10, dB per neper, so the -3 dB late value becomes a natural-log rate;
    // ratio1 is that over partial 1's base sigma_after.
    const double ratio1 = (3.0 / 8.685889638065035) / base[0]->sigma_after;
    const double prompt1 = base[0]->sigma_after * base[0]->prompt_ratio;
    // The late sigma_after is the base scaled by the ratio, but never above the prompt rate
    // sigma_after * prompt_ratio.
    EXPECT_NEAR(late[0]->sigma_after, num::min(prompt1, base[0]->sigma_after * ratio1), 1e-12);
    // Partial 2 has no late value: partial 1's ratio applies.
    const double prompt2 = base[1]->sigma_after * base[1]->prompt_ratio;
    EXPECT_NEAR(late[1]->sigma_after, num::min(prompt2, base[1]->sigma_after * ratio1), 1e-12);
    // prompt_ratio is rescaled so the prompt rate itself stays put.
    EXPECT_NEAR(late[1]->sigma_after * late[1]->prompt_ratio, prompt2, 1e-12);
    // after_db falls by the ring table's -4 dB step.
    EXPECT_NEAR(late[1]->after_db, base[1]->after_db - 4.0, 1e-12);
}

TEST(NoteMeasured, NeutralSizeAndStrikePointLeaveLevels) {
    const Fixtures& fx = fixtures();
    auto list = [&](double build, double size, double sp) {
        const Model m(with({{"between_keys", 0}, {"even_keys", 0}, {"treble_fall", 0}, {"ring_model", 0},
                            {"ring_tone", 0}, {"build_model", build}, {"size", size}, {"strike_position", sp},
                            {"hammer_weight", 1}}),
                      kRate, 1);
        return measured_context(m, fx.tables(), 60, 91).measured_list;
    };
    // build_model 1 with size 1 and strike point 0.12 leaves each level within 1e-9 of build_model
    // 0.
    const auto off = list(0, 1, 0.12);
    const auto neutral = list(1, 1, 0.12);
    ASSERT_EQ(off.size(), neutral.size());
    for (std::size_t i = 0; i < off.size(); ++i) {
        ASSERT_EQ(off[i].has_value(), neutral[i].has_value());
        if (off[i]) {
            EXPECT_NEAR(off[i]->amp_db, neutral[i]->amp_db, 1e-9);
        }
    }
    // A moved strike point reshapes the levels but keeps their energy.
    const auto moved = list(1, 1, 0.18);
    // Energy is summed as 10^(dB/10) over the known partials; the moved strike point keeps the sum
    // to 1e-9.
    double e0 = 0.0, e1 = 0.0;
    for (std::size_t i = 0; i < off.size(); ++i) {
        if (!off[i]) continue;
        e0 += dm::pow(10.0, off[i]->amp_db / 10.0);
        e1 += dm::pow(10.0, moved[i]->amp_db / 10.0);
    }
    EXPECT_NEAR(e1, e0, 1e-9 * e0);
    EXPECT_NE(moved[1]->amp_db, off[1]->amp_db);
}

// ---------------------------------------------------------------------------
// Decay floors, purity, voice and tone matching

namespace {

// A note context at key 60, velocity 80, whose rule list is cut or padded to the list's length and
// whose measured list is replaced, so the decay and purity stages see only the given entries.
Context list_context(const Model& m, std::vector<std::optional<Measured>> list) {
    Context ctx = notes::set_up(m, Tables{}, 60, 80, false, kFinal, 1);
    notes::rule_partials(m, ctx);
    ctx.rule.resize(list.size());
    ctx.measured_list = std::move(list);
    return ctx;
}

}  // namespace

TEST(NoteFloors, RuleAndNeighbourFloors) {
    const Model m(with({{"prompt_model", 0}}), kRate, 1);
    std::vector<std::optional<Measured>> list;
    // Seven equal entries: sigma_after 2, prompt_ratio 5, so each prompt rate is 10.
    for (int i = 0; i < 7; ++i) list.push_back(Measured{-6.0, 2.0, 5.0, -20.0});
    list[3] = Measured{-6.0, 0.5, 5.0, -20.0};  // far below its neighbours
    // A gap at index 5 has no entry and is left empty.
    list[5].reset();
    Context ctx = list_context(m, list);
    notes::floor_decays(ctx);
    // The neighbours' median sigma_after is 2, so the 0.5 is raised to half of it.
    EXPECT_EQ(ctx.measured_list[3]->sigma_after, 1.0);  // half the neighbours' median
    for (const auto& e : ctx.measured_list) {
        if (e) {
            EXPECT_EQ(e->prompt_ratio, 5.0);  // "prompt_model" below 0.5 keeps every ratio
        }
    }
    // Entries at the median are left as they were.
    EXPECT_EQ(ctx.measured_list[0]->sigma_after, 2.0);

    // With the prompt model the prompt rate of the raised entry stays where it was.
    const Model pm(with({{"prompt_model", 1}}), kRate, 1);
    Context ctx2 = list_context(pm, list);
    notes::floor_decays(ctx2);
    EXPECT_EQ(ctx2.measured_list[3]->sigma_after, 1.0);
    // Its prompt rate 2.5 stays through the floor, then is lifted to half the
    // neighbours' median prompt rate of 10.
    EXPECT_NEAR(ctx2.measured_list[3]->sigma_after * ctx2.measured_list[3]->prompt_ratio, 5.0, 1e-12);
}

TEST(NoteFloors, PromptRatesClampedToTheirNeighbours) {
    const Model m(with({{"prompt_model", 1}}), kRate, 1);
    std::vector<std::optional<Measured>> list;
    for (int i = 0; i < 7; ++i) list.push_back(Measured{-6.0, 2.0, 5.0, -20.0});
    // Prompt ratio 50 gives a prompt rate of 100 against the neighbours' 10; it is capped at twice
    // the median, 20, so the ratio becomes 20 / 2 = 10.
    list[2] = Measured{-6.0, 2.0, 50.0, -20.0};
    Context ctx = list_context(m, list);
    notes::floor_decays(ctx);
    EXPECT_NEAR(ctx.measured_list[2]->prompt_ratio, 10.0, 1e-12);  // 2 x the median prompt rate 10, over 2
    EXPECT_EQ(ctx.measured_list[1]->prompt_ratio, 5.0);
}

TEST(NotePurity, NothingWithoutPurityOrBell) {
    const Model m(with({{"purity", 0}}), kRate, 1);
    std::vector<std::optional<Measured>> list;
    // Levels -i^2 dB bend away from any straight line, so any evening shows.
    for (int i = 0; i < 9; ++i) list.push_back(Measured{-1.0 * i * i, 1.0 + i, 3.0, -20.0 + i});
    Context ctx = list_context(m, list);
    // With purity 0 and bellcap 0, even_purity leaves every level as it was.
    ctx.bellcap = 0.0;
    notes::even_purity(ctx);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(ctx.measured_list[i]->amp_db, list[i]->amp_db);
    ctx.bellcap = 1.0;  // a full bell evens completely whatever "purity" says
    notes::even_purity(ctx);
    EXPECT_NE(ctx.measured_list[4]->amp_db, list[4]->amp_db);
}

TEST(NotePurity, SlopeMethodKeepsTheFundamentalAndIgnoresQuietPartials) {
    const Model m(with({{"purity", 1}, {"purity_model", 1}}), kRate, 1);
    std::vector<std::optional<Measured>> list;
    // Levels follow -2 dB per partial with a zig-zag of plus and minus 3 dB.
    for (int i = 0; i < 9; ++i) list.push_back(Measured{-2.0 * i + (i % 2 ? 3.0 : -3.0), 2.0, 3.0, -20.0});
    // At -90 dB partial 7 is quiet enough to be left out of the fit and left alone, decay
    // included.
    list[6] = Measured{-90.0, 9.0, 3.0, -20.0};
    Context ctx = list_context(m, list);
    notes::even_purity(ctx);
    EXPECT_EQ(ctx.measured_list[0]->amp_db, list[0]->amp_db);
    EXPECT_EQ(ctx.measured_list[6]->amp_db, list[6]->amp_db);
    EXPECT_EQ(ctx.measured_list[6]->sigma_after, list[6]->sigma_after);
    // The zig-zag is smoothed toward the line.
    const double before = std::fabs(list[3]->amp_db - list[4]->amp_db);
    const double after = std::fabs(ctx.measured_list[3]->amp_db - ctx.measured_list[4]->amp_db);
    EXPECT_LT(after, before);
}

TEST(NotePurity, NeighbourMethodMovesTowardTheWeightedMean) {
    const Model m(with({{"purity", 0.5}, {"purity_model", 0}}), kRate, 1);
    std::vector<std::optional<Measured>> list(5, Measured{-10.0, 2.0, 4.0, -20.0});
    // Flat -10 dB with a 0 dB spike and a longer sigma_after of 8 at entry 2.
    list[2] = Measured{0.0, 8.0, 4.0, -20.0};
    Context ctx = list_context(m, list);
    notes::even_purity(ctx);
    // Entry 2: weights 1, 2, 3, 2, 1 over -10, -10, 0, -10, -10: mean -60/9.
    EXPECT_NEAR(ctx.measured_list[2]->amp_db, 0.5 * (-60.0 / 9.0), 1e-12);
    // sigma_after is averaged in the log domain with the same 1, 2, 3, 2, 1 weights: weight 6 on 2
    // and 3 on 8.
    const double log_mean = (6.0 * dm::log(2.0) + 3.0 * dm::log(8.0)) / 9.0;
    // purity 0.5 moves the log value halfway from 8 toward that mean.
    EXPECT_NEAR(dm::log(ctx.measured_list[2]->sigma_after), dm::log(8.0) + 0.5 * (log_mean - dm::log(8.0)),
                1e-12);
}

TEST(NoteToneMatch, WithoutMeasuredDataOrTableTheRuleStays) {
    const Model m(with({{"tone_match", 0}}), kRate, 1);
    // tone_match 0: measure_partials and match_tone leave every rule amplitude as it was.
    Context ctx = notes::set_up(m, fixtures().tables(), 60, 80, false, kFinal, 1);
    notes::rule_partials(m, ctx);
    const auto before = ctx.rule;
    notes::measure_partials(fixtures().tables(), ctx);
    notes::match_tone(m, fixtures().tables(), ctx);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(ctx.rule[i].amp, before[i].amp);
}

TEST(NoteToneMatch, CurveOnlyKeepsTheRuleEnergy) {
    const Model m(with({{"tone_match", 1}}), kRate, 1);
    Tables t;
    const ToneMatch tone = fixture_tone();
    // Only the tone curve is supplied; with no voicing table measured_list stays empty and only
    // the curve applies.
    t.tone_c5 = notes::fixed(&tone);
    Context ctx = notes::set_up(m, t, 60, 80, false, kFinal, 1);
    notes::rule_partials(m, ctx);
    notes::measure_partials(t, ctx);
    ASSERT_TRUE(ctx.measured_list.empty());
    const auto before = ctx.rule;
    notes::match_tone(m, t, ctx);
    double e0 = 0.0, e1 = 0.0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        e0 += before[i].amp * before[i].amp;
        e1 += ctx.rule[i].amp * ctx.rule[i].amp;
    }
    // Energy before and after agrees to 1e-12 relative.
    EXPECT_NEAR(e1, e0, 1e-12 * e0);
    // The curve falls with the ratio, so the upper partials lose against the fundamental.
    EXPECT_LT(ctx.rule[8].amp / ctx.rule[0].amp, before[8].amp / before[0].amp);
}

TEST(NoteToneMatch, MeasuredLevelsDriveTheRule) {
    const Model m(with({{"tone_match", 1}, {"hardness_model", 0}, {"hardness", 0.5}, {"between_keys", 0},
                        {"even_tone", 0}}),
                  kRate, 1);
    // Two measured partials at 0 and -6 dB, and a third with no entry.
    Context ctx = list_context(m, {Measured{0.0, 1, 2, -20}, Measured{-6.0, 1, 2, -20}, std::nullopt});
    // Three rule partials of amplitude 0.3 each, total energy 3 * 0.09 = 0.27.
    ctx.rule = {{261.6, 0.3, 0}, {523.2, 0.3, 0}, {784.8, 0.3, 0}};
    notes::match_tone(m, Tables{}, ctx);
    // Partial 2 ends 6 dB under partial 1, the unmeasured third falls to 1e-9 of the fundamental,
    // and the 0.27 total is kept.
    EXPECT_NEAR(ctx.rule[1].amp / ctx.rule[0].amp, dm::pow(10.0, -6.0 / 20.0), 1e-12);
    EXPECT_NEAR(ctx.rule[2].amp / ctx.rule[0].amp, 1e-9, 1e-15);
    EXPECT_NEAR(ctx.rule[0].amp * ctx.rule[0].amp + ctx.rule[1].amp * ctx.rule[1].amp +
                    ctx.rule[2].amp * ctx.rule[2].amp,
                3 * 0.09, 1e-12);
}

TEST(NoteToneMatch, MeasuredLevelsReachTheStringPartials) {
    // With every knob that reshapes a measured spectrum at its neutral value,
    // the energy the strings give each partial number (prompt and aftersound
    // together, all strings) stands to the fundamental's as the table's level
    // does. The levels zig-zag so that a shifted partial index, a dB read as
    // linear or a wrong layer shows; partial 9 has no level and no partial.
    const std::vector<std::optional<double>> levels{-3.0, 0.0, -9.0, -4.0, -15.0, -7.0, -20.0, -12.0, std::nullopt,
                                                    -18.0};
    Voicing table;
    table.velocities = {35, 91};
    NoteData nd;
    for (std::size_t n = 1; n <= levels.size(); ++n) nd.freq.push_back(261.6 * static_cast<double>(n));
    for (const double shift : {-10.0, 0.0}) {
        std::vector<std::optional<double>> layer;
        // The velocity 35 layer is the same shape 10 dB down, so the ratios hold at any velocity.
        for (const auto& l : levels) layer.push_back(l ? std::optional<double>(*l + shift) : std::nullopt);
        nd.amp_db.push_back(layer);
        // Aftersound levels that differ per partial: the string model splits
        // each partial's energy between prompt and aftersound by them.
        std::vector<std::optional<Decay>> decay;
        // Aftersound levels rise 3 dB per partial, so prompt and aftersound split differently for
        // each partial.
        for (std::size_t n = 1; n <= levels.size(); ++n) decay.push_back(Decay{0.8, 6.0, -30.0 + 3.0 * n});
        nd.decay.push_back(decay);
    }
    table.notes.emplace_back(60, nd);
    Tables t;
    t.c5 = notes::fixed(&table);
    // Every knob that reshapes a measured spectrum at its neutral value, as the comment above
    // requires.
    const Model m(with({{"tone_match", 1}, {"between_keys", 0}, {"even_keys", 0}, {"treble_fall", 0},
                        {"purity", 0}, {"bell", 0}, {"hardness_model", 0}, {"hardness", 0.5}, {"even_tone", 0},
                        {"strike_level", 0}, {"phantom", 0}, {"transient", 0}, {"ping", 0}}),
                  kRate, 1);
    struct Case {
        std::uint8_t midi;
        std::uint8_t velocity;
        NoteDetail detail;
    };
    // Keys below and above the measured key 60, a velocity between the layers, Regular detail, and
    // velocity 35 on the soft layer itself.
    for (const Case& c : {Case{40, 91, kFinal}, Case{60, 50, kFinal}, Case{60, 120, kRegular}, Case{90, 35, kFinal}}) {
        const NoteSpec s = notes::build(m, t, c.midi, c.velocity, false, c.detail, 7);
        std::array<double, 20> energy{};
        for (std::size_t i = 0; i < s.partials.size(); ++i) {
            // Energy is gathered per strand index; extras tagged kNoStrand are left out, and the
            // comparison below treats strand n as partial n + 1.
            if (s.strand_of[i] != kNoStrand) energy[s.strand_of[i]] += s.partials[i].amp * s.partials[i].amp;
        }
        ASSERT_GT(energy[0], 0.0) << int(c.midi);
        for (std::size_t n = 1; n < levels.size(); ++n) {
            if (!levels[n]) {
                EXPECT_EQ(energy[n], 0.0) << int(c.midi) << " partial " << n + 1;
                continue;
            }
            // The dB ratio to the fundamental's energy matches the table difference to 1e-9.
            EXPECT_NEAR(10.0 * dm::log10(energy[n] / energy[0]), *levels[n] - *levels[0], 1e-9)
                << int(c.midi) << " partial " << n + 1;
        }
        // No energy lands beyond the table's ten partials.
        for (std::size_t n = levels.size(); n < energy.size(); ++n) EXPECT_EQ(energy[n], 0.0) << int(c.midi);
    }
}

// ---------------------------------------------------------------------------
// String partials

TEST(NoteStrings, UnisonAnglesBalanceThreeStrings) {
    // One string: angle 0; two strings: the second at pi / 2.
    EXPECT_EQ(notes::unison_angles(1, 1.0)[1], 0.0);
    EXPECT_EQ(notes::unison_angles(2, 1.0)[1], std::numbers::pi / 2.0);
    for (const double c : {0.05, 0.3, 0.6, 1.0}) {
        const auto a = notes::unison_angles(3, c);
        // For each c from 0.05 to 1, the three-string angles must bring both residuals under 1e-9.
        EXPECT_NEAR(dm::cos(a[1]) + dm::cos(a[2]) + c * dm::cos(a[2] - a[1]), 0.0, 1e-9) << c;
        EXPECT_NEAR(dm::sin(a[1]) + 2.0 * dm::sin(a[2]) + c * dm::sin(a[2] - a[1]), 0.0, 1e-9) << c;
    }
}

TEST(NoteStrings, WithoutBeatModelStringsKeepTheirDetunes) {
    // beat_model 0 at Draft (two strings): string s's partials are the rule frequencies times
    // 2^(detune / 1200), listed string by string.
    const Model m(with({{"beat_model", 0}, {"hammer_model", 0}, {"unison", 3}}), kRate, 1);
    Context ctx = notes::set_up(m, Tables{}, 60, 80, false, kDraft, 1);
    notes::rule_partials(m, ctx);
    notes::string_partials(m, ctx);
    ASSERT_EQ(ctx.partials.size(), 2 * ctx.rule.size());
    for (std::size_t s = 0; s < 2; ++s) {
        const double ts = dm::exp2(m.detunes[ctx.k][s] / 1200.0);
        for (std::size_t j = 0; j < ctx.rule.size(); ++j) {
            EXPECT_EQ(ctx.partials[s * ctx.rule.size() + j].freq, ts * ctx.rule[j].freq);
        }
    }
}

TEST(NoteStrings, MinimumBeatPushesTheSecondStringAway) {
    // Equal detunes: the second string would sit on the first without the minimum beat.
    Model m(with({{"beat_model", 1}, {"hammer_model", 0}, {"unison", 3}}), kRate, 1);
    // Key index 39 is MIDI 60; all three strings get the same 0.5 cent detune.
    m.detunes[39] = {0.5, 0.5, 0.5};
    Context ctx = notes::set_up(m, Tables{}, 60, 80, false, kDraft, 1);
    notes::rule_partials(m, ctx);
    notes::string_partials(m, ctx);
    const std::size_t n = ctx.rule.size();
    ASSERT_EQ(ctx.partials.size(), 2 * n);
    const double w0 = 0.8 * 3.0 / 1.5;  // the spread curve at key index 39
    bool up = false, down = false;
    for (std::size_t j = 0; j < n; ++j) {
        const double d = ctx.partials[n + j].freq - ctx.partials[j].freq;
        // Each beat between the two strings lies between 0.5 and 1.5 times w0, here 0.8 to 2.4 Hz.
        EXPECT_GE(std::fabs(d), 0.5 * w0 - 1e-9);
        EXPECT_LT(std::fabs(d), 1.5 * w0 + 1e-9);
        up = up || d > 0;
        down = down || d < 0;
    }
    EXPECT_TRUE(up && down);  // the coin u2 picks the side
}

TEST(NoteStrings, SkippedPartialsStillDrawFromTheirStringStream) {
    // The second string's beat side comes from its own stream's coin: silencing
    // a partial must not move the coins of the partials after it.
    Model m(with({{"beat_model", 1}, {"hammer_model", 0}, {"unison", 3}, {"tone_match", 0}}), kRate, 1);
    m.detunes[39] = {0.5, 0.5, 0.5};
    Context a = notes::set_up(m, Tables{}, 60, 80, false, kDraft, 1);
    notes::rule_partials(m, a);
    // b is copied before string_partials, and only its third rule partial is silenced.
    Context b = a;
    b.rule[2].amp = 0.0;  // skipped
    notes::string_partials(m, a);
    notes::string_partials(m, b);
    const std::size_t n = a.rule.size();
    // Both strings drop the silenced partial, so b has two fewer.
    ASSERT_EQ(b.partials.size(), a.partials.size() - 2);
    for (std::size_t j = 3; j < n; ++j) {
        // In b, string 1's partial j sits at n - 1 + j - 1: one slot lost in string 0, one in its
        // own list; equal frequencies show the later coins did not move.
        EXPECT_EQ(b.partials[n - 1 + j - 1].freq, a.partials[n + j].freq) << j;
    }
}

TEST(NoteStrings, DraftHasNoTwinsAndNoPhantoms) {
    const Model m(with({{"phantom", 0.6}}), kRate, 1);
    for (const std::uint8_t midi : {30, 50, 70}) {
        Context ctx = measured_context(m, Tables::process(), midi, 100, kDraft);
        notes::match_tone(m, Tables::process(), ctx);
        notes::string_partials(m, ctx);
        // At Draft there is at most one partial per string and rule partial.
        EXPECT_LE(ctx.partials.size(), ctx.strings * ctx.rule.size());
        for (std::size_t i = 1; i < ctx.partials.size(); ++i) {
            // One partial per string partial: the next one is the next partial
            // number or the next string's first.
            if (ctx.strand_of[i] != kNoStrand) {
                EXPECT_NE(ctx.strand_of[i], ctx.strand_of[i - 1]);
            }
        }
        const std::size_t before = ctx.partials.size();
        notes::phantom_partials(m, ctx);
        // phantom_partials adds nothing at Draft even with phantom 0.6.
        EXPECT_EQ(ctx.partials.size(), before);
    }
}

// ---------------------------------------------------------------------------
// Phantom, transient and ping partials

TEST(NoteExtras, PhantomsOnlyBelowKeySixty) {
    const Model m(with({{"phantom", 0.6}, {"transient", 0}}), kRate, 1);
    auto phantoms = [&](std::uint8_t midi) {
        Context ctx = notes::set_up(m, Tables{}, midi, 120, false, kRegular, 1);
        notes::rule_partials(m, ctx);
        notes::string_partials(m, ctx);
        const std::size_t before = ctx.partials.size();
        notes::phantom_partials(m, ctx);
        for (std::size_t i = before; i < ctx.partials.size(); ++i) {
            EXPECT_LE(ctx.partials[i].freq, ctx.fmax);
            EXPECT_GT(ctx.partials[i].rate, 0.0);
        }
        return ctx.partials.size() - before;
    };
    // Phantoms appear at MIDI 40 but not at 81 or 100; each stays under fmax with a positive rate.
    EXPECT_GT(phantoms(40), 0u);
    EXPECT_EQ(phantoms(81), 0u);
    EXPECT_EQ(phantoms(100), 0u);
}

TEST(NoteExtras, TransientsOnlyWhereTheSharperHammerExcitesMore) {
    // Without a ceiling the tenor keeps its transients.
    const Model m(with({{"transient", 1}, {"hf_ceiling", 0}}), kRate, 1);
    Context ctx = notes::set_up(m, Tables{}, 60, 110, false, kFinal, 1);
    // transient_partials runs right after set_up, with no rule or string partials before it.
    notes::transient_partials(m, ctx);
    ASSERT_FALSE(ctx.partials.empty());
    HammerShape sharp = ctx.hammer;
    // The sharper hammer: cutoff 1.6 times higher, slope 0.4 lower but not under 1.6.
    sharp.cutoff_hz *= 1.6;
    sharp.slope = num::max(sharp.slope - 0.4, 1.6);
    std::size_t n = 1;
    // Each transient keeps an exact partial frequency, found by walking the partial number n
    // upward, so the walk expects transients in rising order.
    for (const Partial& p : ctx.partials) {
        while (notes::partial_freq(n, ctx.f0, ctx.inharmonicity) != p.freq) ++n;
        EXPECT_GT(m.excitation(n, p.freq, sharp), m.excitation(n, p.freq, ctx.hammer)) << n;
        EXPECT_GT(p.amp, 0.0);
        EXPECT_LE(p.freq, ctx.fmax);
        // Transients carry no damper rate.
        EXPECT_EQ(p.damp_rate, 0.0);
    }
}

TEST(NoteExtras, PingNeedsMeasuredDataAndFillsItsBands) {
    const Fixtures& fx = fixtures();
    const Tables t = fx.tables();
    const Model m(with({{"between_keys", 0}, {"ping", 1}}), kRate, 1);
    Context ctx = measured_context(m, t, 60, 60);
    ASSERT_FALSE(ctx.measured_list.empty());
    notes::string_partials(m, ctx);
    const std::size_t before = ctx.partials.size();
    notes::ping_partials(m, t, ctx);
    ASSERT_GT(ctx.partials.size(), before);
    // String 0's detune ratio, used to map a ping frequency back to a partial number.
    const double e = dm::exp2(m.detunes[ctx.k][0] / 1200.0);
    for (std::size_t i = before; i < ctx.partials.size(); ++i) {
        const Partial& p = ctx.partials[i];
        EXPECT_GE(p.freq, 1500.0);
        EXPECT_LT(p.freq, 4000.0);  // the 30-40 kHz band has no candidates
        // Rates from the fixture ring times: ln(1000) / 0.5 below 2500 Hz, ln(1000) / 0.3 above.
        const double rate = p.freq < 2500.0 ? 6.9078 / 0.5 : 6.9078 / 0.3;
        EXPECT_NEAR(p.rate, rate, 1e-12);
        const double n = p.freq / e / ctx.f0;
        // No ping partial falls below about partial 5.
        EXPECT_GE(n, 4.9);
    }
    // Without measured data there is no ping.
    const Model plain(with({{"tone_match", 0}, {"ping", 1}}), kRate, 1);
    // With tone_match 0 the measured list is empty and ping 1 adds nothing.
    Context none = measured_context(plain, t, 60, 60);
    notes::string_partials(plain, none);
    const std::size_t n0 = none.partials.size();
    notes::ping_partials(plain, t, none);
    EXPECT_EQ(none.partials.size(), n0);
}

TEST(NoteExtras, OnsetCorrectionOnlyWithStrands) {
    const Model neutral(Params(), kRate, 1);
    ASSERT_EQ(neutral.strands.strength, 0.0);
    Context a = notes::set_up(neutral, Tables{}, 60, 80, false, kRegular, 1);
    notes::rule_partials(neutral, a);
    notes::string_partials(neutral, a);
    const auto before = a.partials;
    // With no strands the onset correction leaves the partials unchanged, and strand_of still
    // covers every partial.
    notes::correct_onset_energy(neutral, a);
    EXPECT_EQ(a.partials, before);
    EXPECT_EQ(a.strand_of.size(), a.partials.size());

    const Model seeded(with({{"seed", 1234}, {"character", 60}}), kRate, 1);
    ASSERT_NE(seeded.strands.strength, 0.0);
    Context b = notes::set_up(seeded, Tables{}, 60, 80, false, kRegular, 1);
    notes::rule_partials(seeded, b);
    notes::string_partials(seeded, b);
    const auto raw = b.partials;
    notes::correct_onset_energy(seeded, b);
    ASSERT_EQ(b.partials.size(), raw.size());
    const double g = b.partials[0].amp / raw[0].amp;
    // With strands, one gain g scales every partial alike.
    for (std::size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(b.partials[i].amp, raw[i].amp * g, 1e-12 * raw[i].amp);
}

// ---------------------------------------------------------------------------
// Attack, noise, residual and assembly

TEST(NoteAttack, OnsetAndRampKnobs) {
    const Model full(with({{"onset", 1}}), kRate, 1);
    // onset 1 gives no ramp; onset 0 gives onset 0 and a positive ramp.
    EXPECT_EQ(full.note(60, 80, false, kDraft, 1).ramp, 0.0);
    const Model none(with({{"onset", 0}}), kRate, 1);
    const NoteSpec s = none.note(60, 80, false, kDraft, 1);
    EXPECT_EQ(s.onset, 0.0);
    EXPECT_GT(s.ramp, 0.0);
}

TEST(NoteAttack, ImpactKnockAndContact) {
    const Model m(Params(), kRate, 1);
    for (std::uint8_t midi = 21; midi <= 108; ++midi) {
        const NoteSpec s = notes::build(m, Tables{}, midi, 90, false, kDraft, 1);
        EXPECT_GE(s.impact_time, 1.5 * s.contact_time);
        if (midi < 60) {
            EXPECT_EQ(s.impact_level, 0.0);
        }
        EXPECT_GT(s.knock_time, 0.0);
        // Pan runs linearly from -0.3 at MIDI 21 to +0.3 at MIDI 108.
        EXPECT_NEAR(s.pan, (static_cast<double>(midi - 21) / 87.0 - 0.5) * 0.6, 1e-12);
    }
    // Without stretch A0 is 27.5 Hz: a 38.6 ms impact window.
    const Model plain(with({{"stretch", 0}}), kRate, 1);
    const NoteSpec a0 = notes::build(plain, Tables{}, 21, 90, false, kDraft, 1);
    // 1 / (0.3 * pi * 27.5) is about 0.0386 s.
    EXPECT_NEAR(a0.impact_time, 1.0 / (0.3 * std::numbers::pi * 27.5), 1e-12);
    EXPECT_NEAR(a0.impact_time, 0.0386, 0.00005);
}

TEST(NoteAttack, ResidualReplacesTheNoiseBurstFromKeyFiftyTwo) {
    const Fixtures& fx = fixtures();
    const Model m(with({{"residual", 1}, {"hammer_noise", 0.5}}), kRate, 1);
    const Tables t = fx.tables();
    for (std::uint8_t midi = 21; midi <= 108; midi += 3) {
        const NoteSpec s = notes::build(m, t, midi, 90, false, kDraft, 4);
        const std::size_t k = midi - 21;
        // Key index 40 (MIDI 61) and below keep the noise burst with no residual; above, a
        // 19200-sample residual (0.4 s at 48 kHz) and a second one.
        if (k <= 40) {
            EXPECT_FALSE(s.residual);
            ASSERT_TRUE(s.noise);
        } else {
            ASSERT_TRUE(s.residual);
            EXPECT_EQ(s.residual->size(), 19200u);
            ASSERT_TRUE(s.residual_second);
        }
        // From key index 52 (MIDI 73) the residual fully replaces the burst; between 41 and 51
        // both may be present.
        if (k >= 52) {
            EXPECT_FALSE(s.noise);
        }
        if (s.noise) {
            EXPECT_GT(s.noise->level, 0.0);
            EXPECT_LE(s.noise->centre_hz, 9000.0);
        }
    }
    // Without the table the burst keeps its reduced level and there is no residual.
    const NoteSpec bare = notes::build(m, Tables{}, 70, 90, false, kDraft, 4);
    EXPECT_FALSE(bare.residual);
    const Model no_noise(with({{"hammer_noise", 0}}), kRate, 1);
    // hammer_noise 0 gives no burst at MIDI 40.
    EXPECT_FALSE(notes::build(no_noise, t, 40, 90, false, kDraft, 4).noise);
}

// ---------------------------------------------------------------------------
// The draw order of the note, string and phase streams

TEST(NoteDraws, NoteStreamOrderIsPinned) {
    // Rule phases 0, no strands and no scatter: every phase is its draw.
    const Model m(with({{"hammer_model", 0}, {"phase_scatter", 0}, {"phantom", 0.6}, {"transient", 1}}), kRate,
                  1);
    ASSERT_EQ(m.strands.strength, 0.0);
    const std::uint64_t seed = 0xDEADBEEF;
    Context ctx = notes::set_up(m, Tables{}, 40, 110, false, kRegular, seed);
    notes::rule_partials(m, ctx);
    notes::string_partials(m, ctx);
    const std::size_t strings_end = ctx.partials.size();
    notes::phantom_partials(m, ctx);
    const std::size_t phantoms_end = ctx.partials.size();
    notes::transient_partials(m, ctx);
    ASSERT_GT(phantoms_end, strings_end);
    ASSERT_GT(ctx.partials.size(), phantoms_end);

    SplitMix64 note(seed ^ kGolden);
    const double pol = 2.0 / 0.69 * 0.0004;  // "polarization" 2, no bell without tables
    // String partials come in prompt/after pairs; each pair takes three uniforms in the order u,
    // y1, y2, and the after partial's frequency moves by at most pol / 2 relative, about 0.06 %.
    for (std::size_t i = 0; i < strings_end; i += 2) {
        const double u = note.uniform();
        const double y1 = note.uniform();
        const double y2 = note.uniform();
        const Partial& prompt = ctx.partials[i];
        const Partial& after = ctx.partials[i + 1];
        EXPECT_EQ(prompt.phase, 0.2 * u) << i;
        EXPECT_EQ(after.phase, 0.2 * u + y2) << i;
        EXPECT_EQ(after.freq, prompt.freq * (1.0 + pol * (y1 - 0.5))) << i;
    }
    // Phantom phases continue the same note stream after the string pairs.
    for (std::size_t i = strings_end; i < phantoms_end; ++i) {
        EXPECT_EQ(ctx.partials[i].phase, 2.0 * std::numbers::pi * note.uniform()) << i;
    }
    // Transients draw from their own stream off the note seed, so phantoms never shift them.
    SplitMix64 transient(seed ^ 0x9E3779B9050F6252ULL);
    for (std::size_t i = phantoms_end; i < ctx.partials.size(); ++i) {
        EXPECT_EQ(ctx.partials[i].phase, 0.6 * transient.uniform()) << i;
    }
}

TEST(NoteDraws, PhaseLanesAndTheirCache) {
    // With "even_keys" set, the later strings reuse string 0's scatter pair.
    const Model m(with({{"hammer_model", 0}, {"phase_scatter", 1}, {"even_keys", 1}, {"key_phases", 0},
                        {"unison_strike", 1}}),
                  kRate, 1);
    const std::uint64_t seed = 77;
    Context ctx = notes::set_up(m, Tables{}, 40, 100, false, kDraft, seed);
    notes::rule_partials(m, ctx);
    notes::string_partials(m, ctx);
    const std::size_t n = ctx.rule.size();
    ASSERT_EQ(ctx.partials.size(), 2 * n);
    SplitMix64 note(seed ^ kGolden);
    // The phase lane stream gives one scatter draw per partial number.
    SplitMix64 lane_a(seed ^ 0x9E3779B923ED0207ULL);
    std::vector<double> us;
    // All 2n note-stream uniforms are drawn first so they can be indexed by partial.
    for (std::size_t i = 0; i < 2 * n; ++i) us.push_back(note.uniform());
    for (std::size_t j = 0; j < n; ++j) {
        const double d1 = lane_a.uniform();
        // Scatter grows with frequency up to 600 Hz, then holds at 2 pi * scatter.
        const double sc = num::min(ctx.partials[j].freq / 600.0, 1.0) * 2.0 * std::numbers::pi * ctx.scatter;
        EXPECT_NEAR(ctx.partials[j].phase, 0.2 * us[j] + sc * d1, 1e-12) << j;
        const double sc2 = num::min(ctx.partials[n + j].freq / 600.0, 1.0) * 2.0 * std::numbers::pi * ctx.scatter;
        // String 1 reuses string 0's d1, so the lane stream is read once per partial number.
        EXPECT_NEAR(ctx.partials[n + j].phase, 0.2 * us[n + j] + sc2 * d1, 1e-12) << j;
    }
}

// ---------------------------------------------------------------------------
// Whole notes

namespace {

// Asserts what every built note must keep: finite partials between 0 Hz and Nyquist, amplitudes in
// [0, bound), positive decay rates, strand tags under 20 or kNoStrand, finite attack scalars,
// impact_time at least 1.5 contact_time, and finite noise and residual data.
void check_note(const NoteSpec& s, const Model& m, const NoteDetail& d, double bound, const std::string& what) {
    ASSERT_EQ(s.strand_of.size(), s.partials.size()) << what;
    const double nyquist = 0.5 * m.sample_rate;
    for (std::size_t i = 0; i < s.partials.size(); ++i) {
        const Partial& p = s.partials[i];
        ASSERT_TRUE(finite(p)) << what << " partial " << i;
        ASSERT_GT(p.freq, 0.0) << what << " partial " << i;
        ASSERT_LT(p.freq, nyquist) << what << " partial " << i;
        ASSERT_GE(p.amp, 0.0) << what << " partial " << i;
        ASSERT_LT(p.amp, bound) << what << " partial " << i;
        ASSERT_GT(p.rate, 0.0) << what << " partial " << i;
        ASSERT_GE(p.damp_rate, 0.0) << what << " partial " << i;
        ASSERT_TRUE(s.strand_of[i] < 20 || s.strand_of[i] == kNoStrand) << what;
    }
    if (!d.two_stage) {
        // No twins: string partials of one string never repeat a strand byte.
        for (std::size_t i = 1; i < s.strand_of.size(); ++i) {
            if (s.strand_of[i] != kNoStrand) {
                ASSERT_NE(s.strand_of[i], s.strand_of[i - 1]) << what;
            }
        }
    }
    for (double x : {s.ramp, s.onset, s.knock_level, s.knock_time, s.impact_level, s.contact_time, s.impact_time,
                     s.pan, s.damper}) {
        ASSERT_TRUE(std::isfinite(x)) << what;
    }
    ASSERT_GE(s.impact_time, 1.5 * s.contact_time) << what;
    if (s.noise) {
        ASSERT_GT(s.noise->level, 0.0) << what;
        ASSERT_LE(s.noise->centre_hz, 9000.0) << what;
        ASSERT_TRUE(std::isfinite(s.noise->decay_time)) << what;
    }
    for (const auto* r : {&s.residual, &s.residual_second}) {
        if (!*r) continue;
        for (float x : **r) ASSERT_TRUE(std::isfinite(x)) << what;
    }
}

}  // namespace

TEST(NoteBuild, EveryKeyVelocityAndQuality) {
    const Fixtures& fx = fixtures();
    const Model m(Params(), kRate, 11);
    // Extreme settings at once, with a steep velocity curve, a strong character and full age.
    const Model wild(with({{"size", 1.5},
                           {"hf_ceiling", 0},
                           {"bell", 2},
                           {"strike", 4},
                           {"purity_model", 0},
                           {"between_keys", 2},
                           {"seed", 99},
                           {"character", 100},
                           {"age", 1},
                           {"irregularity", 1},
                           {"velocity_curve", 1},
                           {"prompt_model", 0}}),
                      kRate, 12);
    const Tables none{};
    const Tables fixture = fx.tables();
    struct Case {
        const Model* model;
        const Tables* tables;
        double bound;  // largest amplitude allowed; extreme strike, bell and character settings are loud
        const char* name;
    };
    const Case cases[] = {{&m, &Tables::process(), 2.0, "default, built-in tables"},
                          {&m, &none, 2.0, "default, no tables"},
                          {&wild, &Tables::process(), 1000.0, "wild, built-in tables"},
                          {&wild, &fixture, 1000.0, "wild, fixture tables"}};
    for (const Case& c : cases) {
        for (int q = 0; q < 3; ++q) {
            const NoteDetail d = note_detail(static_cast<QualityLevel>(q));
            for (std::uint8_t midi = 21; midi <= 108; ++midi) {
                for (const std::uint8_t v : {1, 64, 127}) {
                    // Soft pedal on even MIDI numbers; the note seed midi * 7 + v differs for
                    // every call.
                    const NoteSpec s = notes::build(*c.model, *c.tables, midi, v, midi % 2 == 0, d, midi * 7 + v);
                    check_note(s, *c.model, d, c.bound,
                               std::string(c.name) + " q" + std::to_string(q) + " key " + std::to_string(midi) +
                                   " v " + std::to_string(v));
                    // Stops at the first fatal failure so one broken note does not flood the log.
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(NoteBuild, SameSeedSameNoteOnAnyThread) {
    struct Call {
        std::uint8_t key, vel;
        bool soft;
        NoteDetail d;
        std::uint64_t seed;
    };
    std::vector<Call> calls;
    for (std::uint8_t key = 21; key <= 108; key += 5) {
        // Per key, one Final call with a per-key seed and the soft pedal on every third key, and
        // one Regular call with seed 5.
        calls.push_back({key, static_cast<std::uint8_t>(30 + key), key % 3 == 0, kFinal, key * 1000003ULL});
        calls.push_back({key, 100, false, kRegular, 5});
    }
    const Params p = with({{"seed", 4242}, {"character", 50}});
    const Model one(p, kRate, 3);
    std::vector<NoteSpec> expected;
    for (const Call& c : calls) expected.push_back(one.note(c.key, c.vel, c.soft, c.d, c.seed));
    // The same note again from a warm cache.
    EXPECT_EQ(one.note(calls[0].key, calls[0].vel, calls[0].soft, calls[0].d, calls[0].seed), expected[0]);

    // A fresh model, so the threads start from an empty strike cache.
    const Model shared(p, kRate, 3);
    std::vector<std::vector<NoteSpec>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Every thread walks the calls from its own starting point, so first
            // uses of the strike cache race.
            got[t].resize(calls.size());
            for (std::size_t i = 0; i < calls.size(); ++i) {
                // Thread t starts at call 3t and wraps; each thread writes only its own row of
                // got.
                const std::size_t j = (i + t * 3) % calls.size();
                const Call& c = calls[j];
                got[t][j] = shared.note(c.key, c.vel, c.soft, c.d, c.seed);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < 8; ++t) {
        // Every thread's notes equal the single-threaded ones exactly.
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_TRUE(got[t][i] == expected[i]) << t << " " << i;
    }
    // Another seed moves the note.
    EXPECT_NE(one.note(60, 90, false, kFinal, 1), one.note(60, 90, false, kFinal, 2));
}

TEST(NoteBuild, GoldenNotes) {
    // Pinned on purpose: a change here moves the sound of every render.
    struct Golden {
        std::uint8_t key, vel;
        QualityLevel q;
        std::uint64_t seed;
        bool tables;
        std::uint64_t hash;
    };
    const Golden golden[] = {
        {21, 100, QualityLevel::Final, 1, true, 0x7d01997bb42fbdb5ULL},
        {60, 64, QualityLevel::Final, 2, true, 0x9cecffb7b6ae5aefULL},
        {60, 64, QualityLevel::Regular, 2, false, 0x0c7e9a139a474c09ULL},
        {88, 127, QualityLevel::Draft, 3, true, 0xe6aecd9347505338ULL},
        {108, 30, QualityLevel::Final, 4, true, 0x8e7b29c099e33207ULL},
    };
    // Tone seed 7, character 40, instrument seed 21 for every fixed note.
    const Model m(with({{"seed", 7}, {"character", 40}}), kRate, 21);
    for (const Golden& g : golden) {
        const NoteSpec s = notes::build(m, g.tables ? Tables::process() : Tables{}, g.key, g.vel, false,
                                        note_detail(g.q), g.seed);
        // On a mismatch the new hash prints in hex.
        EXPECT_EQ(note_hash(s), g.hash) << "key " << int(g.key) << " 0x" << std::hex << note_hash(s);
    }
}
