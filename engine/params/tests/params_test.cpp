/*
 * Checks the knob table and the Params set that holds one value per table row plus a list of
 * per-octave curves kept sorted by knob index. Writes go through set, apply_override, set_curve
 * and apply_curve: each checks the name and range first and leaves the whole set unchanged when it
 * fails. on_key turns the curves into plain values for one key, resolved folds tone and
 * resonance_mix into the other knobs, and text prints every number so that it reads back exactly.
 * Lookup differs by caller: Params::index and set know aliases and return errors, while knob and
 * knob_index abort on any name that is not a table row.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/util/dmath.hpp"

using namespace corvalune;

namespace {
// Used to show that the range checks refuse non-finite numbers, while 'pattern' accepts even NaN
// without changing any value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Eight bars, one per octave from C1 to C8, added to the damper knob. The default preset holds
// this same curve on knob 11.
const Bars kDamperBars = {-0.1, -0.2, -0.25, -0.3, -0.35, -0.4, -0.45, -0.7};

// Reads through knob_index, so a misspelled name in a test aborts instead of reading the wrong
// row.
double at(const Params& p, std::string_view name) { return p.values[knob_index(name)]; }
}  // namespace

TEST(KnobTable, PinnedRows) {
    // A count of 118 means any added or removed row fails here before the pinned indices are
    // checked.
    ASSERT_EQ(PARAMS.size(), 118u);
    struct Row {
        std::size_t index;
        std::string_view name;
        double min, max, def;
    };
    const Row rows[] = {
        {0, "size", 0, 1.5, 1},
        {3, "hardness", 0, 1, 0.5},
        {10, "aftersound", -36, -6, -21.99},
        {13, "release_cutoff", -90, -20, -34},
        {36, "hf_ceiling", 0, 12000, 4500},
        {41, "seed", 0, 1e12, 0},
        {63, "between_keys", 0, 3, 3},
        {66, "stereo_low", 0.35, 1, 0.35},
        {77, "strike", 0, 4, 1.2},
        {87, "attack_len", 0.08, 1.5, 0.3},
        {90, "tuning", 415, 466, 440},
        {91, "velocity_curve", -1, 1, -0.6},
        {108, "reverb_decay", 0.2, 10, 1.6},
        {111, "reverb_character", 0, 64, 15},
        {113, "gain", -40, 12, 0},
        {117, "dynamics", 0, 60, 0},
    };
    // Exact equality is enough because every bound is written as the same literal in the table.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const ParamSpec& spec = PARAMS[r.index];
        EXPECT_EQ(spec.name, r.name);
        EXPECT_EQ(spec.min, r.min);
        EXPECT_EQ(spec.max, r.max);
        EXPECT_EQ(spec.default_value, r.def);
    }
    // Sums over the whole table catch a mistyped row the pins miss (the three
    // seed-sized maxima are left out so that they do not swamp the sum).
    double mins = 0, maxes = 0, defaults = 0;
    for (const ParamSpec& spec : PARAMS) {
        mins += spec.min;
        // The cutoff of 1e6 keeps seed's 1e12 out of the sum; any other maximum above a million
        // would drop out as well.
        if (spec.max < 1e6) maxes += spec.max;
        defaults += spec.default_value;
        // Every row must carry a help text.
        EXPECT_FALSE(spec.help.empty()) << spec.name;
    }
    // With a 1e-9 tolerance, a change in the last written digit of any row moves one of these
    // sums.
    EXPECT_NEAR(mins, 119.04, 1e-9);
    EXPECT_NEAR(maxes, 13234.3, 1e-9);
    EXPECT_NEAR(defaults, 5062.73, 1e-9);
}

TEST(Params, FreshSetHoldsTheDefaults) {
    // A fresh set holds each row's default in table order and has no curves.
    const Params p;
    ASSERT_EQ(p.values.size(), PARAMS.size());
    for (std::size_t i = 0; i < PARAMS.size(); ++i) EXPECT_EQ(p.values[i], PARAMS[i].default_value);
    EXPECT_TRUE(p.curves.empty());
}

TEST(Params, IndexAliasesAndCase) {
    EXPECT_EQ(Params::index("size"), 0u);
    EXPECT_EQ(Params::index("dynamics"), 117u);
    // "room" and "reverb_mix" resolve to the same row as "reverb_amount" (107), and "room_size" to
    // "reverb_size" (109). Lookup neither folds case nor trims spaces, and the empty name has no
    // row.
    EXPECT_EQ(Params::index("room"), 107u);
    EXPECT_EQ(Params::index("reverb_mix"), 107u);
    EXPECT_EQ(Params::index("room_size"), 109u);
    EXPECT_EQ(Params::index("Room"), std::nullopt);
    EXPECT_EQ(Params::index("Tuning"), std::nullopt);
    EXPECT_EQ(Params::index(" tuning"), std::nullopt);
    EXPECT_EQ(Params::index(""), std::nullopt);

    Params p;
    ASSERT_TRUE(p.set("reverb_amount", 0.3));
    // get resolves an alias, while knob and knob_index take only the row name.
    EXPECT_EQ(p.get("room"), 0.3);
    EXPECT_EQ(knob(p, "reverb_amount"), 0.3);
    EXPECT_EQ(knob_index("reverb_size"), 109u);
}

TEST(ParamsDeathTest, UnknownNamesStopTheEngineReads) {
    const Params p;
    // get accepts aliases but still aborts on a name that no row or alias has.
    EXPECT_DEATH(p.get("nonsense"), "unknown param nonsense");
    // The engine's own reads know no aliases.
    EXPECT_DEATH(knob(p, "room"), "unknown param room");
    EXPECT_DEATH(knob_index("room_size"), "unknown param room_size");
}

TEST(Params, SetChecksNameAndRange) {
    struct Case {
        std::string_view name;
        double value;
        std::string_view knob;  // the knob that changes on success
        std::string_view error;  // empty on success
    };
    // Both bounds are inclusive. The error prints the value in shortest form (1e12 + 1 as
    // 1000000000001, NaN as "NaN", infinities as "inf"), under the name the caller gave, alias
    // included. 'pattern' accepts any number and changes no knob.
    const Case cases[] = {
        {"tuning", 440, "tuning", ""},
        {"tuning", 415, "tuning", ""},
        {"tuning", 466, "tuning", ""},
        {"tuning", 414.9, "", "parameter 'tuning' = 414.9 out of range [415, 466]"},
        {"tuning", 466.0000001, "", "parameter 'tuning' = 466.0000001 out of range [415, 466]"},
        {"aftersound", -6, "aftersound", ""},
        {"aftersound", -5.5, "", "parameter 'aftersound' = -5.5 out of range [-36, -6]"},
        {"seed", 1e12, "seed", ""},
        {"seed", 1e12 + 1,
         "", "parameter 'seed' = 1000000000001 out of range [0, 1000000000000]"},
        {"stereo_low", 0.35, "stereo_low", ""},
        {"stereo_low", 0.34, "", "parameter 'stereo_low' = 0.34 out of range [0.35, 1]"},
        {"gain", kNaN, "", "parameter 'gain' = NaN out of range [-40, 12]"},
        {"gain", kInf, "", "parameter 'gain' = inf out of range [-40, 12]"},
        {"gain", -kInf, "", "parameter 'gain' = -inf out of range [-40, 12]"},
        {"room", 0.25, "reverb_amount", ""},
        {"reverb_mix", 1, "reverb_amount", ""},
        {"room_size", 0, "reverb_size", ""},
        {"room", 2, "", "parameter 'room' = 2 out of range [0, 1]"},
        {"Tuning", 440, "", "unknown parameter 'Tuning' (see `corvalune-cli params`)"},
        {"tuning ", 440, "", "unknown parameter 'tuning ' (see `corvalune-cli params`)"},
        {"nonsense", 0, "", "unknown parameter 'nonsense' (see `corvalune-cli params`)"},
        {"pattern", kNaN, "", ""},
        {"pattern", 1e300, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + std::to_string(c.value));
        Params p;
        // The snapshot lets a failed set be checked as leaving everything untouched.
        const Params before = p;
        const Status s = p.set(c.name, c.value);
        if (c.error.empty()) {
            ASSERT_TRUE(s.ok()) << s.error();
            Params expected = before;
            if (!c.knob.empty()) expected.values[knob_index(c.knob)] = c.value;
            // Comparing the whole set shows that only the one named knob moved and that no curve
            // appeared.
            EXPECT_EQ(p, expected);
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
            EXPECT_EQ(p, before);
        }
    }
}

TEST(Params, IterFollowsTheTableAndTheShorterList) {
    Params p;
    ASSERT_TRUE(p.set("tuning", 442));
    // Each pair holds a pointer to the table row and the current value at that index.
    const auto all = p.iter();
    ASSERT_EQ(all.size(), 118u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].first, &PARAMS[i]);
        EXPECT_EQ(all[i].second, p.values[i]);
    }
    // After shrinking the values, iter stops at the shorter of the two lists instead of reading
    // past the values.
    p.values.resize(5);
    EXPECT_EQ(p.iter().size(), 5u);
}

TEST(Params, OnKeyInterpolatesBetweenOctavePoints) {
    Params p;
    p.curves.push_back({knob_index("damper"), kDamperBars});
    struct Case {
        std::uint8_t key;
        double offset;
    };
    // Bars sit on C1 = 24, C2 = 36 up to C8 = 108, with 12 keys per octave and linear weights
    // between them. Key 40 lies 4 keys past C2, so it takes 8/12 of the C2 bar and 4/12 of the C3
    // bar, about -0.2167, and damper becomes 0.7833. Keys outside 24..108 hold the nearest end
    // bar.
    const Case cases[] = {
        {0, -0.1},                                // below C1: first bar
        {21, -0.1},
        {24, -0.1},                               // on C1
        {30, 0.5 * -0.1 + 0.5 * -0.2},            // halfway C1..C2
        {36, -0.2},                               // on C2
        {40, (8.0 / 12) * -0.2 + (4.0 / 12) * -0.25},
        {60, -0.3},                               // on C4
        {66, 0.5 * -0.3 + 0.5 * -0.35},
        {107, (1.0 / 12) * -0.45 + (11.0 / 12) * -0.7},
        {108, -0.7},                              // on C8
        {127, -0.7},                              // above C8: last bar
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.key));
        const Params k = p.on_key(c.key);
        // The per-key set carries no curves, so every later read sees plain values.
        EXPECT_TRUE(k.curves.empty());
        EXPECT_DOUBLE_EQ(at(k, "damper"), 1.0 + c.offset);
        // Nothing but the curved knob moves.
        Params others = k;
        // Putting damper back at its default of 1.0 must give back the fresh defaults exactly.
        others.values[knob_index("damper")] = 1.0;
        EXPECT_EQ(others.values, Params().values);
    }
}

TEST(Params, OnKeyClampsToTheKnobRange) {
    Params p;
    ASSERT_TRUE(p.set("damper", 0.2));
    ASSERT_TRUE(p.set("hardness", 0.9));
    // Bars are offsets added to the set value and then clamped to the knob's range. Hardness 0.9 +
    // 0.5 = 1.4 clamps to 1 at key 60, and 0.9 - 1.0 = -0.1 clamps to 0 at C8.
    p.curves.push_back({knob_index("hardness"), {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, -1.0}});
    p.curves.push_back({knob_index("damper"), kDamperBars});
    for (int key = 0; key < 128; ++key) {
        const Params k = p.on_key(static_cast<std::uint8_t>(key));
        EXPECT_GE(at(k, "damper"), 0.0);
        EXPECT_LE(at(k, "damper"), 1.0);
        EXPECT_GE(at(k, "hardness"), 0.0);
        EXPECT_LE(at(k, "hardness"), 1.0);
    }
    // Damper 0.2 with the C8 bar of -0.7 gives -0.5, which clamps to 0. At C1 it gives 0.2 - 0.1 =
    // 0.1, inside the range.
    EXPECT_EQ(at(p.on_key(108), "damper"), 0.0);
    EXPECT_EQ(at(p.on_key(60), "hardness"), 1.0);
    EXPECT_EQ(at(p.on_key(108), "hardness"), 0.0);
    EXPECT_DOUBLE_EQ(at(p.on_key(24), "damper"), 0.1);
}

TEST(Params, ResolvedFoldsToneAndResonanceMix) {
    const Params defaults;
    // The defaults are a fixed point of resolved, so the default tone and mix nudge nothing.
    EXPECT_EQ(defaults.resolved(), defaults);

    struct Case {
        double tone, mix;
        std::string_view knob;
        double expected;
    };
    // Tone shifts knobs symmetrically about its default: hardness moves by 0.25 and aftersound by
    // 4 dB at either end, and hf_sustain is scaled by 2 to the power ±1.3. resonance_mix
    // multiplies the resonance knobs and the result is clamped. Tone and resonance_mix themselves
    // keep the values that were set.
    const Case cases[] = {
        {1, 1, "hardness", 0.75},
        {1, 1, "aftersound", -17.99},
        {1, 1, "treble_taper", 0.65},
        {1, 1, "hf_sustain", dm::pow(2.0, 1.3)},
        {1, 1, "transient", 1.0},  // 0.8 + 0.3 clamps
        {1, 1, "string_ring", 0.7},
        {1, 1, "hammer_noise", 0.65},
        {1, 1, "tone", 1.0},
        {0, 1, "aftersound", -25.99},
        {0, 1, "hardness", 0.25},
        {0, 1, "hf_sustain", dm::pow(2.0, -1.3)},
        {0, 1, "transient", 0.5},
        {0.5, 2, "body", 0.9},
        {0.5, 2, "string_ring", 0.8},
        {0.5, 2, "soundboard", 1.0},
        {0.5, 2, "resonance", 1.0},  // 1.3 clamps
        {0.5, 2, "resonance_mix", 2.0},
        {0.5, 0, "body", 0.0},
        {1, 2, "string_ring", 1.0},  // the tone nudge comes first: 0.7 x 2 clamps
        {0.75, 0.5, "string_ring", (0.4 + 0.15) * 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.knob) + " tone " + std::to_string(c.tone) + " mix " +
                     std::to_string(c.mix));
        Params p;
        ASSERT_TRUE(p.set("tone", c.tone));
        ASSERT_TRUE(p.set("resonance_mix", c.mix));
        EXPECT_DOUBLE_EQ(at(p.resolved(), c.knob), c.expected);
    }

    Params curved;
    curved.curves.push_back({knob_index("damper"), kDamperBars});
    ASSERT_TRUE(curved.set("tone", 0.9));
    // resolved passes the curves through untouched, so on_key can still apply them afterwards.
    EXPECT_EQ(curved.resolved().curves, curved.curves);
}

TEST(Params, OutputGainIsThePlainSumOfTheLevels) {
    // The four levels are added in dB with no clamp on the total, so four settings of +12 give 48
    // dB.
    EXPECT_EQ(Params().output_gain_db(), 0.0);
    Params p;
    ASSERT_TRUE(p.set("gain", 12));
    ASSERT_TRUE(p.set("piano_level", 12));
    ASSERT_TRUE(p.set("style_level", 12));
    ASSERT_TRUE(p.set("space_level", 12));
    EXPECT_EQ(p.output_gain_db(), 48.0);
    ASSERT_TRUE(p.set("gain", -40));
    // With -40 + 12 + (-12) + 12 the sum is -28. The -12 is built from two exact binary fractions,
    // so the sum is exact.
    ASSERT_TRUE(p.set("style_level", -12.5 + 0.5));
    EXPECT_EQ(p.output_gain_db(), -28.0);
}

TEST(Params, TextOfTheDefaults) {
    // Values are printed in table order, each whole number with a trailing ".0", followed by the
    // (empty) curve list.
    EXPECT_EQ(
        Params().text(),
        "Params { values: [1.0, 1.0, 1.0, 0.5, 0.8, 25.0, 1.5, 0.45, 5.0, 2.0, -21.99, 1.0, 1.0, "
        "-34.0, 1.0, 0.2, 1.0, 0.45, 0.35, 0.0, 1.0, 0.65, 1.0, 0.2, 1.0, 0.35, 0.6, 0.12, 0.5, "
        "0.75, 1.0, 0.8, 0.6, 0.5, 0.4, 1.0, 4500.0, 1.0, 1.0, 1.0, 1.0, 0.0, 25.0, 20.0, 0.0, "
        "0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0, 2.0, 0.0, 0.5, 0.8, 1.0, 0.6, 1.0, 1.0, 1.0, "
        "0.6, 3.0, 1.0, 0.5, 0.35, 1.0, 1.0, 1.0, 1.0, 1.0, 11.0, 1.0, 0.25, 0.5, 1.0, 1.2, 1.0, "
        "1.0, 0.0, 0.0, 0.4, 0.5, 1.0, 1.0, 0.0, 0.3, 0.0, 0.0, 440.0, -0.6, 0.5, 0.0, 0.0, 1.0, "
        "0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.6, 0.5, 12.0, 15.0, 0.5, "
        "0.0, 0.0, 0.0, 0.0, 0.0], curves: [] }");
}

TEST(Params, TextOfCurvesAndNumberLayouts) {
    Params p;
    // These values pin the number layouts. Whole numbers below 1e16 are written out with ".0",
    // while 1e16 and 1e-5 switch to exponent form without ".0". 0.0001 stays plain, negative zero
    // keeps its sign, and digits are the shortest that read back exactly.
    p.values = {1e12, 1e16, 1e-5, 0.0001, -0.0, 0.1 + 0.2};
    p.curves.push_back({11, kDamperBars});
    p.curves.push_back({18, {2.5e-7, 0, 0, 0, 0, 0, 0, 1}});
    EXPECT_EQ(p.text(),
              "Params { values: [1000000000000.0, 1e16, 1e-5, 0.0001, -0.0, "
              "0.30000000000000004], curves: [(11, [-0.1, -0.2, -0.25, -0.3, -0.35, -0.4, "
              "-0.45, -0.7]), (18, [2.5e-7, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0])] }");

    // Equal sets give equal texts; a last-digit change shows.
    Params a, b;
    EXPECT_EQ(a.text(), b.text());
    // A one-ulp change must show in the text, which proves the printing reads back exactly rather
    // than rounding.
    ASSERT_TRUE(b.set("tuning", std::nextafter(440.0, 441.0)));
    EXPECT_NE(a.text(), b.text());
}

TEST(Presets, UnknownNamesAreMatchedExactly) {
    // Preset names match exactly, with no case folding or trimming, and the error repeats the name
    // as given.
    for (const std::string_view name : {"Default", " default", "default ", "", "grand"}) {
        const auto p = params::preset(name);
        ASSERT_FALSE(p.ok()) << name;
        EXPECT_EQ(p.error(), std::string("unknown preset '").append(name).append("' (see `corvalune-cli presets`)"));
    }
}

TEST(Presets, EachDiffersFromTheDefaultsByItsOverridesAlone) {
    // Names in order, override counts and a few values pinned independently of
    // the preset table.
    struct Pin {
        std::string_view name;
        std::size_t overrides;
        std::vector<std::pair<std::string_view, double>> values;
    };
    const Pin pins[] = {
        {"default", 0, {}},
        {"forward_grand", 22, {{"tone_match", 0}, {"presence", 5}, {"resonance", 0.35}, {"knock", 0.3}}},
        {"warm_grand", 3, {{"hardness", 0.3}, {"velocity_brightness", 0.5}, {"knock", 0.15}}},
        {"bright_grand", 3, {{"hardness", 0.75}, {"velocity_brightness", 0.7}, {"knock", 0.25}}},
        {"satin", 62, {{"dynamic_range", 34}, {"aftersound", -18}, {"polarization", 0.69},
                       {"hf_ceiling", 0}, {"body_ring", 0.3}, {"unison", 0.9}}},
        {"warm_concert", 1, {{"tone", 0.25}}},
        {"bell_concert", 1, {{"tone", 0.8}}},
        {"upright", 5, {{"size", 0.2}, {"sustain", 0.3}, {"body", 0.6}, {"unison", 2.3}, {"width", 0.4}}},
    };
    // Tying the pins to the table's size means a new preset fails here until it is pinned.
    ASSERT_EQ(std::size(pins), PRESETS.size());
    const Params defaults;
    for (std::size_t n = 0; n < PRESETS.size(); ++n) {
        const EnginePreset& row = PRESETS[n];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.name, pins[n].name);
        EXPECT_EQ(row.overrides.size(), pins[n].overrides);
        EXPECT_FALSE(row.description.empty());

        const auto built = params::preset(row.name);
        ASSERT_TRUE(built.ok()) << built.error();
        const Params& p = *built;
        ASSERT_EQ(p.values.size(), PARAMS.size());
        std::vector<double> expected = defaults.values;
        // Each override replaces one default by its row name. Comparing the whole list shows that
        // nothing else differs from the defaults.
        for (const Override& o : row.overrides) expected[knob_index(o.knob)] = o.value;
        EXPECT_EQ(p.values, expected);
        for (const auto& [knob_name, value] : pins[n].values) EXPECT_EQ(at(p, knob_name), value) << knob_name;

        // Only the default preset carries a curve, the damper curve on knob 11.
        if (row.name == "default") {
            EXPECT_EQ(p.curves, (std::vector<Curve>{{11, kDamperBars}}));
        } else {
            EXPECT_TRUE(p.curves.empty());
        }
    }
}

TEST(Curves, SetCurveChecksKnobAndRange) {
    const Bars zeros{};
    struct Case {
        std::string_view name;
        Bars bars;
        std::string_view error;  // empty on success
    };
    const std::string_view no_curve =
        " takes no curve (those that do: hardness, strike, aftersound, sustain, damper, "
        "velocity_brightness, knock)";
    // A bar may reach the span of its knob's range in either direction: 1 for hardness, 30 for
    // aftersound from [-36, -6], 4 for strike. 1 + 1e-10 still passes, so the check allows a small
    // margin, while 1.1, NaN and infinities fail.
    const Case cases[] = {
        {"hardness", {1, -1, 0, 0, 0, 0, 0, 0.5}, ""},
        {"hardness", {1 + 1e-10, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"aftersound", {30, -30, 0, 0, 0, 0, 0, 0}, ""},
        {"velocity_brightness", {0, 0, 0, 0, 0, 0, 0, -1}, ""},
        {"hardness", {1.1, 0, 0, 0, 0, 0, 0, 0}, "curve of 'hardness': a bar beyond the slider's range of 1"},
        {"hardness", {kNaN, 0, 0, 0, 0, 0, 0, 0}, "curve of 'hardness': a bar beyond the slider's range of 1"},
        {"knock", {0, 0, 0, 0, 0, 0, 0, -kInf}, "curve of 'knock': a bar beyond the slider's range of 1"},
        {"aftersound", {0, 30.5, 0, 0, 0, 0, 0, 0}, "curve of 'aftersound': a bar beyond the slider's range of 30"},
        {"strike", {0, 0, 0, 4.01, 0, 0, 0, 0}, "curve of 'strike': a bar beyond the slider's range of 4"},
        {"sustain", {0, 0, 0, 0, 0, 0, -2.6, 0}, "curve of 'sustain': a bar beyond the slider's range of 2.5"},
        {"tuning", zeros, ""},  // error text filled in below
        {"Damper", zeros, ""},
        {"room", zeros, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Names outside kCurveKnobs get the takes-no-curve message listing the knobs that do. That
        // includes a case variant and an alias, which shows set_curve matches curve knobs by exact
        // row name.
        const bool curve_knob = std::find(kCurveKnobs.begin(), kCurveKnobs.end(), c.name) != kCurveKnobs.end();
        const std::string error =
            curve_knob ? std::string(c.error) : std::string("'").append(c.name).append("'").append(no_curve);
        Params p;
        // A damper curve is stored first, so each success also shows the new curve inserted in
        // index order ahead of it.
        ASSERT_TRUE(p.set_curve("damper", kDamperBars));
        const Params before = p;
        const Status s = p.set_curve(c.name, c.bars);
        if (error.empty()) {
            ASSERT_TRUE(s.ok()) << s.error();
            // Every knob accepted above sits before "damper" (11) in the table.
            EXPECT_EQ(p.curves, (std::vector<Curve>{{knob_index(c.name), c.bars}, {11, kDamperBars}}));
            // Storing a curve never alters the knob values themselves.
            EXPECT_EQ(p.values, before.values);
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), error);
            EXPECT_EQ(p, before);
        }
    }
}

TEST(Curves, StoreReplacesSortsAndZeroRemoves) {
    Params p;
    const Bars knock = {0.1, 0, 0, 0, 0, 0, 0, 0};
    const Bars sustain = {0, 0, 0.5, 0, 0, 0, 0, 0};
    ASSERT_TRUE(p.set_curve("knock", knock));
    ASSERT_TRUE(p.set_curve("damper", {-0.5, 0, 0, 0, 0, 0, 0, 0}));
    // A second curve for the same knob replaces the first rather than adding an entry.
    ASSERT_TRUE(p.set_curve("damper", kDamperBars));  // replaces, not adds
    ASSERT_TRUE(p.set_curve("sustain", sustain));
    // Entries stay sorted by knob index: sustain 7, damper 11, knock 18.
    EXPECT_EQ(p.curves, (std::vector<Curve>{{7, sustain}, {11, kDamperBars}, {18, knock}}));

    // All-zero bars remove the knob's entry instead of storing a curve that does nothing.
    ASSERT_TRUE(p.apply_curve("sustain=0,0,0,0,0,0,0,0"));
    EXPECT_EQ(p.curves, (std::vector<Curve>{{11, kDamperBars}, {18, knock}}));
    // Negative zero counts as zero for this removal.
    ASSERT_TRUE(p.set_curve("knock", {-0.0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(p.curves, (std::vector<Curve>{{11, kDamperBars}}));
}

TEST(Curves, ApplyCurveParsesAndReportsInOrder) {
    const std::string spaced =
        " damper = -0.1 , -0.2,-0.25,\t-0.3 ,-0.35,  -0.4, -0.45 , -0.7 ";
    // Trimming covers Unicode spaces as well as ASCII ones, around the name and around every bar.
    const std::string nbsp = "\u00a0damper\u3000=-0.1,-0.2,-0.25,-0.3,-0.35,-0.4,-0.45,-0.7\u00a0";
    for (const std::string& text : {spaced, nbsp}) {
        Params p;
        ASSERT_TRUE(p.apply_curve(text)) << text;
        EXPECT_EQ(p.curves, params::preset("default")->curves);
    }

    Params signs;
    // INF parses as a number, so the range check is what refuses it.
    EXPECT_EQ(signs.apply_curve("hardness=+.5,1.,-1e-1,0,0,0,0,INF").error(),
              "curve of 'hardness': a bar beyond the slider's range of 1");
    // A leading plus sign, a leading or trailing dot and an exponent are all accepted.
    ASSERT_TRUE(signs.apply_curve("hardness=+.5,1.,-1e-1,0,0,0,0,0"));
    EXPECT_EQ(signs.curves, (std::vector<Curve>{{3, {0.5, 1.0, -0.1, 0, 0, 0, 0, 0}}}));

    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The failures show the order of checks. Text is split at the first '=', then every bar is
    // parsed as a number, then the count of 8 is checked, then the knob, then the range. So
    // "hardness=0.1,0.2,x" reports the bad number rather than the count, and "tuning=1,2" reports
    // the count before the knob.
    const Case cases[] = {
        {"damper -0.1,-0.2,-0.25,-0.3,-0.35,-0.4,-0.45,-0.7",
         "expected knob=b1,...,b8, got 'damper -0.1,-0.2,-0.25,-0.3,-0.35,-0.4,-0.45,-0.7'"},
        {"", "expected knob=b1,...,b8, got ''"},
        {"hardness=0.1,0.2", "a curve has 8 bars (C1 to C8): 'hardness=0.1,0.2'"},
        {"hardness=0,0,0,0,0,0,0,0,0", "a curve has 8 bars (C1 to C8): 'hardness=0,0,0,0,0,0,0,0,0'"},
        {"tuning=1,2", "a curve has 8 bars (C1 to C8): 'tuning=1,2'"},
        {"hardness=0,0,x,0,0,0,0,0", "invalid number in 'hardness=0,0,x,0,0,0,0,0'"},
        {"hardness=0,0,,0,0,0,0,0", "invalid number in 'hardness=0,0,,0,0,0,0,0'"},
        {"hardness=", "invalid number in 'hardness='"},
        {"hardness=1=2,0,0,0,0,0,0,0", "invalid number in 'hardness=1=2,0,0,0,0,0,0,0'"},
        {"hardness=0.1,0.2,x", "invalid number in 'hardness=0.1,0.2,x'"},
        {"tuning=0,0,0,0,0,0,0,0",
         "'tuning' takes no curve (those that do: hardness, strike, aftersound, sustain, damper, "
         "velocity_brightness, knock)"},
        {"hardness=1.1,0,0,0,0,0,0,0", "curve of 'hardness': a bar beyond the slider's range of 1"},
        {"hardness=nan,0,0,0,0,0,0,0", "curve of 'hardness': a bar beyond the slider's range of 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Params p;
        const Params before = p;
        const Status s = p.apply_curve(c.text);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error);
        // Every failure leaves the set as it was, curves included.
        EXPECT_EQ(p, before);
    }
}

TEST(Overrides, ApplyOverrideParsesThenSets) {
    struct Case {
        std::string_view text;
        std::string_view knob;   // the knob that changes on success
        double value;
        std::string_view error;  // empty on success
    };
    // The text is trimmed and parsed first, then handed to set, so range and name errors carry
    // set's messages with the parsed value (4e2 prints as 400). A space inside a number is
    // refused, "=1" reaches set with the empty name, and 'pattern' takes NaN but not a word.
    const Case cases[] = {
        {"tuning=440", "tuning", 440, ""},
        {" tuning = 441.5 ", "tuning", 441.5, ""},
        {"\u00a0tuning=+4.2e2\t", "tuning", 420, ""},
        {"room=0.5", "reverb_amount", 0.5, ""},
        {"room_size=1", "reverb_size", 1, ""},
        {"pattern=nan", "", 0, ""},
        {"tuning 440", "", 0, "expected key=value, got 'tuning 440'"},
        {"tuning=loud", "", 0, "invalid number in 'tuning=loud'"},
        {"tuning=", "", 0, "invalid number in 'tuning='"},
        {"tuning=4 40", "", 0, "invalid number in 'tuning=4 40'"},
        {"pattern=any", "", 0, "invalid number in 'pattern=any'"},
        {"tuning=inf", "", 0, "parameter 'tuning' = inf out of range [415, 466]"},
        {"tuning=4e2", "", 0, "parameter 'tuning' = 400 out of range [415, 466]"},
        {"gain=NaN", "", 0, "parameter 'gain' = NaN out of range [-40, 12]"},
        {"Tuning=440", "", 0, "unknown parameter 'Tuning' (see `corvalune-cli params`)"},
        {"=1", "", 0, "unknown parameter '' (see `corvalune-cli params`)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Params p;
        const Params before = p;
        const Status s = p.apply_override(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(s.ok()) << s.error();
            Params expected = before;
            if (!c.knob.empty()) expected.values[knob_index(c.knob)] = c.value;
            EXPECT_EQ(p, expected);
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
            EXPECT_EQ(p, before);
        }
    }
}
