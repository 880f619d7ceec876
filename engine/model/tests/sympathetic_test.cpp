/*
 * Tests for the sympathetic-resonance helpers. A StringTable is built either from a Model or from
 * explicit strings. Its excite, wash and ring queries turn a note's partials or drives into
 * partials or rings on other keys. The merge and drives reducers and pedal_segments, which splits
 * a span by pedal changes, are also covered. Expected values are rebuilt by hand from cents,
 * weights and caps, so the tests fix the formulas and limits the code must keep.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/model/model.hpp"
#include "engine/model/sympathetic.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using namespace corvalune::sympathetic;

namespace {

using Pairs = std::vector<std::pair<double, double>>;

// Raises f by c cents; for example 440 Hz up 2 cents is about 440.51 Hz.
double cents_up(double f, double c) { return f * dm::exp2(c / 1200.0); }

// A small table: strings of three keys near 440 Hz and one far away.
StringTable small_table() {
    // Entries give frequency, key, a third value and the damping rate; the entry at 2000 Hz is too
    // far from 440 Hz to be reached.
    return StringTable({{cents_up(440.0, 2.0), 50, 0.5, 9.0},
                        {440.0, 48, 0.4, 8.0},
                        {cents_up(440.0, -3.0), 70, 0.6, 9.5},
                        {cents_up(440.0, 5.0), 30, 0.6, 9.5},
                        {2000.0, 20, 1.0, 10.0}});
}

}  // namespace

// With default Params at 48 kHz, the table holds more than one entry per key but at most 24 per
// key. Entries stay at or below 8 kHz, are sorted by rising frequency, and have a damping rate no
// lower than the bound tested here.
TEST(StringTable, BuiltFromTheInstrument) {
    const Model m(Params(), 48000.0, 1);
    const StringTable t(m);
    const auto& e = t.entries();
    EXPECT_GT(e.size(), 88u);
    EXPECT_LE(e.size(), 88u * 24u);
    for (std::size_t i = 0; i < e.size(); ++i) {
        EXPECT_LE(e[i].freq, 8000.0);
        EXPECT_GE(e[i].damp_rate, 7.675333333333333);
        if (i > 0) {
            EXPECT_GE(e[i].freq, e[i - 1].freq);
        }
    }
    // The bottom string is A0's fundamental; C8 keeps only its first partials.
    EXPECT_EQ(e.front().key, 0u);
    // The lowest entry is key 0's fundamental stretched by sqrt(1 + B), the first-partial shift
    // from inharmonicity.
    EXPECT_EQ(e.front().freq, m.fundamental(0) * std::sqrt(1.0 + m.inharmonicity_of(0)));
    std::size_t top = 0;
    for (const auto& s : e) top += s.key == 87;
    EXPECT_EQ(top, 1u);
}

TEST(StringTable, ExciteFindsStringsInTuneButNeverTheOwnKey) {
    const StringTable t = small_table();
    const Pairs note = {{440.0, 1.0}};
    const auto [lower, upper] = t.excite(48, note, 1.0, 0.5);
    // Key 50 at 2 cents (lower); key 70 at 3 cents (upper); key 30 at 5 cents is out.
    ASSERT_EQ(lower.size(), 2u);
    ASSERT_EQ(upper.size(), 2u);
    // Weight falls by 0.25 per cent of mistuning and is scaled by 0.12, so 2 cents gives 0.5 ×
    // 0.12 = 0.06; a string 4 cents away would weigh nothing.
    const double w = (1.0 - 0.25 * 2.0) * 0.12;
    EXPECT_NEAR(lower[0].amp, w, 1e-12);
    // Each excited string yields a pair of partials with opposite amplitudes.
    EXPECT_EQ(lower[1].amp, -lower[0].amp);
    EXPECT_EQ(lower[1].rate, 8.333333333333334);
    EXPECT_EQ(lower[0].damp_rate, 9.0);
    EXPECT_EQ(upper[0].damp_rate, 0.0);
    // Upper partials carry the extra 0.5 factor passed as the last excite argument, and report
    // zero damping.
    EXPECT_NEAR(upper[0].amp, (1.0 - 0.25 * 3.0) * 0.12 * 0.5, 1e-12);
    // The expected phase is 2π times the fractional part of frequency × 0.6180339, so it is a
    // fixed function of the frequency rather than random.
    const double x = lower[0].freq * 0.6180339;
    EXPECT_EQ(lower[0].phase, 2.0 * M_PI * (x - std::floor(x)));
    for (const auto* list : {&lower, &upper}) {
        for (const Partial& p : *list) EXPECT_NE(p.freq, 440.0);
    }
}

// Pairs within 3 cents merge, keeping the first frequency and the larger amplitude; 2.9 cents
// merges, 3.1 does not, and the zero-amplitude pair at 500 Hz disappears.
TEST(Sympathetic, MergesWithinThreeCents) {
    const auto near = merge(Pairs{{440.0, 0.5}, {cents_up(440.0, 2.9), 0.8}, {500.0, 0.0}});
    ASSERT_EQ(near.size(), 1u);
    EXPECT_EQ(near[0], std::make_pair(440.0, 0.8));
    EXPECT_EQ(merge(Pairs{{440.0, 0.5}, {cents_up(440.0, 3.1), 0.8}}).size(), 2u);

    const std::vector<DrivePartial> parts = {{440.0, 0.5, 2.0, 0.1},
                                             {cents_up(440.0, 2.9), 0.7, 3.0, 0.2},
                                             {cents_up(440.0, 1.0), 0.9, 2.0, 0.3},
                                             {cents_up(440.0, 2.0), 0.6, 5.0, 0.4},
                                             {cents_up(440.0, 3.1), 0.4, 1.0, 0.5},
                                             {900.0, 1.0, 26.0, 0.6}};
    // Partials within 3 cents of 440 Hz form one drive and the 3.1-cent one forms another; rate 2
    // appears twice, and its stronger amplitude 0.9 wins.
    const auto d = drives(parts);
    ASSERT_EQ(d.size(), 2u);  // the 26/s partial is dropped
    EXPECT_EQ(d[0].freq, 440.0);
    // Two strongest distinct rates: rate 2 (0.9, phase 0.3), then rate 3 (0.7).
    EXPECT_EQ(d[0].c0, (Component{0.9, 2.0, 0.3}));
    EXPECT_EQ(d[0].c1, (Component{0.7, 3.0, 0.2}));
    EXPECT_EQ(d[1].c1, (Component{}));
}

// Wash reaches strings within a quarter octave of each note partial, up to 3 kHz. Amplitude is
// amount × (1 - 4|log2 ratio|): 310 vs 300 Hz gives about 0.5 × 0.811, about 0.405. Phases follow
// one seeded stream in output order.
TEST(StringTable, WashReachesAQuarterOctaveUpTo3kHz) {
    const StringTable t({{300.0, 10, 1.0, 8.0}, {330.0, 11, 1.0, 8.0}, {400.0, 12, 1.0, 8.0},
                         {2900.0, 60, 1.0, 8.0}, {3100.0, 62, 1.0, 8.0}, {3200.0, 70, 1.0, 8.0}});
    const Pairs note = {{310.0, 1.0}, {3000.0, 1.0}};
    const auto [lower, upper] = t.wash(40, note, 0.5, 0.25, 77);
    // 300 and 330 Hz lie within a quarter octave of 310, 400 Hz does not;
    // 2900 lies within reach of 3000; strings above 3 kHz are not reached.
    ASSERT_EQ(lower.size(), 3u);
    EXPECT_EQ(lower[2].freq, 2900.0);
    EXPECT_TRUE(upper.empty());
    SplitMix64 s(77 ^ 0x9E3779B94514E604ULL);
    for (const Partial& p : lower) EXPECT_EQ(p.phase, 2.0 * M_PI * s.uniform());
    EXPECT_NEAR(lower[0].amp, 0.5 * (1.0 - 4.0 * std::fabs(dm::log2(310.0 / 300.0))), 1e-12);
    // A zero amount or an empty note yields no partials.
    EXPECT_TRUE(t.wash(40, note, 0.0, 0.0, 77).first.empty());
    EXPECT_TRUE(t.wash(40, Pairs{}, 1.0, 1.0, 77).first.empty());
    // The own key is skipped.
    for (const Partial& p : t.wash(10, note, 1.0, 1.0, 77).first) EXPECT_NE(p.freq, 300.0);
}

// Excite keeps at most 80 string pairs, which is 160 partials. When all strengths tie, the first
// 80 made are kept.
TEST(StringTable, ExciteKeepsTheEightyStrongestPairs) {
    std::vector<TableString> strings;
    for (std::size_t i = 0; i < 120; ++i) strings.push_back({440.0, 10 + i % 50, 1.0, 8.0});
    const StringTable t(strings);
    Pairs note;
    // One drive: all 120 strings are exactly in tune, so all pairs have equal
    // strength and the first 80 made are kept.
    note.emplace_back(440.0, 1.0);
    const auto [lower, upper] = t.excite(80, note, 1.0, 1.0);
    ASSERT_EQ(lower.size(), 160u);
    for (std::size_t i = 0; i < 160; i += 2) EXPECT_EQ(lower[i].amp, -lower[i + 1].amp);

    // Unequal strengths: the strongest survive.
    std::vector<TableString> spread;
    // Strings step 0.07 cents from -3.5 cents, so about 80 fall within the 2.8-cent band; the
    // weakest kept must be no weaker than at 2.85 cents, and the strongest lies within one step of
    // 0 cents.
    for (std::size_t i = 0; i < 100; ++i) spread.push_back({cents_up(440.0, -3.5 + 0.07 * i), 10, 1.0, 8.0});
    const auto cut = StringTable(spread).excite(80, note, 1.0, 1.0).first;
    ASSERT_EQ(cut.size(), 160u);
    // 80 of the 100 strings lie within 2.8 cents; kept in strength order.
    for (std::size_t i = 2; i < 160; i += 2) EXPECT_GE(cut[i - 2].amp, cut[i].amp);
    EXPECT_GE(cut[158].amp, (1.0 - 0.25 * 2.85) * 0.12);
    EXPECT_NEAR(cut[0].amp, 0.12, 0.12 * 0.25 * 0.07);
}

TEST(StringTable, RingsFromDrives) {
    const StringTable t({{439.0, 30, 0.5, 9.0}, {440.5, 70, 0.5, 9.0}, {440.0, 40, 0.5, 9.0}, {441.6, 31, 0.5, 9.0}});
    const std::vector<Drive> d = {{440.0, {1.0, 2.0, 0.5}, {0.2, 4.0, 1.0}}};
    // The callback gives key 30 a gain of 2, which shows up in both of its ring amplitudes.
    const auto rings = t.ring(d, 40, 1300.0, [](std::size_t k) { return k == 30 ? 2.0 : 1.0; });
    ASSERT_EQ(rings.size(), 2u);  // own key 40 skipped; 441.6 is beyond 1.5 Hz
    // Ring weight is 1 - |Δf| / 1.5 Hz: key 30 is 1 Hz off (weight 1/3) and key 70 is 0.5 Hz off
    // (weight 2/3).
    const double w30 = 1.0 - 1.0 / 1.5, w70 = 1.0 - 0.5 / 1.5;
    const double r = 440.0 / 1300.0;
    // The summed weight is capped at 1 and multiplied by a lowpass term 1/sqrt(1 + r^4), with r
    // the drive frequency over 1300 Hz. The result is divided by the length of the weight vector.
    const double norm = (std::fmin(w30 + w70, 1.0) * (1.0 / std::sqrt(1.0 + r * r * r * r))) /
                        std::sqrt(w30 * w30 + w70 * w70);
    EXPECT_EQ(rings[0].key, 30u);
    EXPECT_NEAR(rings[0].c0.amp, w30 * norm * 2.0, 1e-12);
    EXPECT_NEAR(rings[0].c1.amp, 0.2 * w30 * norm * 2.0, 1e-12);
    // A ring's phase is the drive phase shifted by -π/2.
    EXPECT_EQ(rings[0].c0.phase, 0.5 - M_PI / 2.0);
    EXPECT_EQ(rings[0].damp_rate, 9.0);
    EXPECT_EQ(rings[1].key, 70u);
    EXPECT_EQ(rings[1].damp_rate, 0.0);

    // At most 96 rings, the strongest kept.
    std::vector<TableString> many;
    for (std::size_t i = 0; i < 150; ++i) many.push_back({440.0 + 0.01 * static_cast<double>(i), 10, 1.0, 8.0});
    const auto capped = StringTable(many).ring(d, 40, 1300.0, [](std::size_t) { return 1.0; });
    // With 150 strings in reach, only the 96 strongest survive, sorted by falling c0 amplitude;
    // the string exactly at 440 Hz leads.
    ASSERT_EQ(capped.size(), 96u);
    EXPECT_EQ(capped.front().freq, 440.0);
    for (std::size_t i = 1; i < capped.size(); ++i) EXPECT_GE(capped[i - 1].c0.amp, capped[i].c0.amp);
}

TEST(Sympathetic, PedalSegments) {
    using C = std::vector<std::pair<double, bool>>;
    struct Case {
        C changes;
        double start, length;
        std::vector<Segment> want;
    };
    // Times of changes are absolute, and segments are measured from start. Changes before start
    // set the opening state, and a span with no changes is true. A true change ends a true
    // segment, and a false one begins one. Repeated same-state changes do not split a segment, and
    // changes are ordered by time, not by their order in the list.
    const Case cases[] = {
        {{}, 0.0, 2.0, {{0.0, 2.0, true}}},
        {{{1.0, true}}, 1.0, 2.0, {{0.0, 2.0, false}}},
        {{{0.5, true}, {1.5, false}, {1.7, false}, {2.5, true}}, 1.0, 3.0,
         {{0.0, 0.5, false}, {0.5, 1.5, true}, {1.5, 3.0, false}}},
        {{{2.0, true}, {3.0, false}}, 1.0, 1.5, {{0.0, 1.0, true}, {1.0, 1.5, false}}},
        {{{0.25, true}, {0.375, false}, {0.75, true}}, 0.5, 1.0, {{0.0, 0.25, true}, {0.25, 1.0, false}}},
        {{{0.75, true}, {0.5, false}}, 0.5, 1.0, {{0.0, 0.25, true}, {0.25, 1.0, false}}},
    };
    for (const Case& c : cases) EXPECT_EQ(pedal_segments(c.changes, c.start, c.length), c.want);
}
