#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/params/tables.hpp"
#include "engine/params/voicing.hpp"
#include "engine/util/dmath.hpp"

using namespace corvalune;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two measured keys three apart and a third far up; four velocity layers.
constexpr const char* kFixture = R"({
  "velocities": [35, 61, 91, 124],
  "comment": {"skipped": [1, 2, {"deep": null}]},
  "notes": {
    "27": {
      "freq": [100, 200, 400],
      "amp_db": [[-1, -2, -3], [-5, -6, null], [-9, null, -11], [-13, -14, -15]],
      "decay": [
        [{"sigma_after": 1, "prompt_ratio": 2, "after_db": -10}, null,
         {"sigma_after": 4, "prompt_ratio": 8, "after_db": -20}],
        [{"sigma_after": 2, "prompt_ratio": 4, "after_db": -12}, null, null],
        [null, null, null],
        [{"sigma_after": 3, "prompt_ratio": 3, "after_db": -3}]
      ]
    },
    "33": {
      "freq": [110, 220, 440],
      "amp_db": [[-3, -4, -5], [-7, -8, -9], [-11, -12, -13], [-15, -16, -17]],
      "decay": [
        [{"sigma_after": 4, "prompt_ratio": 8, "after_db": -20}, null, null],
        [{"sigma_after": 8, "prompt_ratio": 16, "after_db": -30}, null, null],
        [{"sigma_after": 8, "prompt_ratio": 16, "after_db": -30}, null, null],
        [{"sigma_after": 8, "prompt_ratio": 16, "after_db": -30}, null, null]
      ]
    },
    "90": {"freq": [1000], "amp_db": [[-20]], "decay": [[{"sigma_after": 5, "prompt_ratio": 5, "after_db": -5}]]}
  }
})";

Voicing fixture() {
    Result<Voicing> v = Voicing::parse_with(kFixture, std::nullopt);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error());
    return std::move(v).value();
}

std::string one_note(const std::string& key, double level) {
    return "\"" + key + "\": {\"freq\": [100], \"amp_db\": [[" + std::to_string(level) +
           "]], \"decay\": [[{\"sigma_after\": 1, \"prompt_ratio\": 1, \"after_db\": 0}]]}";
}

std::string table(const std::string& velocities, const std::string& notes) {
    return "{\"velocities\": " + velocities + ", \"notes\": {" + notes + "}}";
}

}  // namespace

TEST(VoicingParse, ReadsKeysInOrderAndSkipsUnknownMembers) {
    const Voicing v = fixture();
    ASSERT_EQ(v.notes.size(), 3u);
    EXPECT_EQ(v.notes[0].first, 27);
    EXPECT_EQ(v.notes[1].first, 33);
    EXPECT_EQ(v.notes[2].first, 90);
    EXPECT_EQ(v.velocities, (std::vector<double>{35, 61, 91, 124}));
    EXPECT_FALSE(v.notes[0].second.amp_db[1][2].has_value());
    EXPECT_EQ(v.notes[0].second.decay[3].size(), 1u);
}

TEST(VoicingParse, KeyTexts) {
    // "+21" reads as 21; keys that are not 0..255 are dropped; "+21" and "21"
    // both stay, "+21" first (string order, then a stable sort by key).
    const auto v = Voicing::parse_with(
        table("[50]", one_note("21", -1) + "," + one_note("+21", -2) + "," + one_note("abc", -3) + "," +
                          one_note("256", -4) + "," + one_note("-3", -5) + "," + one_note("102", -6)),
        std::nullopt);
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_EQ(v->notes.size(), 3u);
    EXPECT_EQ(v->notes[0].first, 21);
    EXPECT_EQ(v->notes[0].second.amp_db[0][0], -2.0);
    EXPECT_EQ(v->notes[1].first, 21);
    EXPECT_EQ(v->notes[1].second.amp_db[0][0], -1.0);
    EXPECT_EQ(v->notes[2].first, 102);

    // A key given twice keeps the later note; it is no error.
    const auto twice = Voicing::parse_with(table("[50]", one_note("40", -1) + "," + one_note("40", -7)), std::nullopt);
    ASSERT_TRUE(twice.ok()) << twice.error();
    ASSERT_EQ(twice->notes.size(), 1u);
    EXPECT_EQ(twice->notes[0].second.amp_db[0][0], -7.0);
}

TEST(VoicingParse, Errors) {
    const std::string note = one_note("40", -1);
    const struct {
        std::string main;
        std::optional<std::string> top;
        std::string error;
    } cases[] = {
        {table("[50]", one_note("abc", -1)), std::nullopt, "empty voicing table"},
        {table("[]", note), std::nullopt, "empty voicing table"},
        {table("[50]", ""), std::nullopt, "empty voicing table"},
        {R"({"velocities": [50], "velocities": [50], "notes": {}})", std::nullopt, "duplicate field `velocities`"},
        {R"({"notes": {}})", std::nullopt, "missing field `velocities`"},
        {table("[50]", R"("40": {"freq": [1], "amp_db": []})"), std::nullopt, "missing field `decay`"},
        {table("[50]", R"("40": {"freq": [1], "freq": [2], "amp_db": [], "decay": []})"), std::nullopt,
         "duplicate field `freq`"},
        {table("[50]", R"("40": {"freq": [1], "amp_db": [], "decay": [[{"sigma_after": 1, "prompt_ratio": 1}]]})"),
         std::nullopt, "missing field `after_db`"},
        {table("[50]", note), table("[51]", note), "the two voicing tables have different velocity layers"},
        {table("[50]", note), table("[50, 60]", note), "the two voicing tables have different velocity layers"},
    };
    for (const auto& c : cases) {
        const auto v = Voicing::parse_with(c.main, c.top ? std::optional<std::string_view>(*c.top) : std::nullopt);
        ASSERT_FALSE(v.ok()) << c.main;
        EXPECT_EQ(v.error(), c.error) << c.main;
    }
    // A reading error keeps the reader's message with its position.
    const auto broken = Voicing::parse_with("{\"velocities\": [1,]}", std::nullopt);
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
}

TEST(VoicingParse, TopTextReplacesAndAddsNotesByKeyText) {
    const auto v = Voicing::parse_with(table("[50]", one_note("40", -1) + "," + one_note("43", -2)),
                                       table("[50]", one_note("43", -9) + "," + one_note("46", -8)));
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_EQ(v->notes.size(), 3u);
    EXPECT_EQ(v->notes[0].second.amp_db[0][0], -1.0);
    EXPECT_EQ(v->notes[1].second.amp_db[0][0], -9.0);
    EXPECT_EQ(v->notes[2].first, 46);
}

TEST(VoicingAmp, VelocityBracketsAndTheMissingLayerRule) {
    const Voicing v = fixture();
    const auto& layers = v.notes[0].second.amp_db;
    const struct {
        double velocity;
        std::size_t n;
        std::optional<double> level;
    } cases[] = {
        {20, 1, -1.0},          // below the first layer: the first layer exactly
        {127, 1, -13.0},        // above the last: the last exactly
        {124, 1, -13.0},
        {61, 1, -5.0},          // on a layer: t = 0 toward the next
        {48, 1, -3.0},          // halfway between 35 and 61
        {76, 2, -6.0 - 15.0},   // present at 61, null at 91: 30 dB down at the far end
        {76, 3, -11.0 - 15.0},  // null at 61, present at 91
        {kNaN, 1, -1.0},        // NaN lands below the first layer
        {76, 0, std::nullopt},  // partial 0 never exists
        {76, 4, std::nullopt},  // beyond the partial list
        {20, 4, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = Voicing::amp(layers, v.velocities, c.velocity, c.n);
        ASSERT_EQ(got.has_value(), c.level.has_value()) << c.velocity << " " << c.n;
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.level) << c.velocity << " " << c.n;
        }
    }
    // Null on both sides of the interval, and a table without velocities.
    const std::vector<std::vector<std::optional<double>>> gaps{{std::nullopt}, {std::nullopt}, {-4.0}};
    const std::vector<double> vels{10, 20, 30};
    EXPECT_FALSE(Voicing::amp(gaps, vels, 15, 1).has_value());
    EXPECT_EQ(Voicing::amp(gaps, {}, 15, 1), std::nullopt);
    EXPECT_EQ(Voicing::amp(layers, {}, 99, 2), -2.0);
}

TEST(VoicingDecay, LayerInterpolatesGeometricallyInLogFrequency) {
    const Voicing v = fixture();
    const NoteData& note = v.notes[0].second;  // layer 0: records at 100 Hz and 400 Hz, none at 200 Hz
    // Below the first present record, and NaN: the first record unchanged.
    EXPECT_EQ(Voicing::decay_layer(note, 0, 50), (Decay{1, 2, -10}));
    EXPECT_EQ(Voicing::decay_layer(note, 0, kNaN), (Decay{1, 2, -10}));
    EXPECT_EQ(Voicing::decay_layer(note, 0, 400), (Decay{4, 8, -20}));
    EXPECT_EQ(Voicing::decay_layer(note, 0, 1e6), (Decay{4, 8, -20}));
    // 200 Hz is the geometric midpoint of 100 and 400: L = 0.5.
    const auto mid = Voicing::decay_layer(note, 0, 200);
    ASSERT_TRUE(mid);
    EXPECT_NEAR(mid->sigma_after, 2.0, 1e-12);
    EXPECT_NEAR(mid->prompt_ratio, 4.0, 1e-12);
    EXPECT_NEAR(mid->after_db, -15.0, 1e-12);
    // No layer, or a layer of nulls: none.
    EXPECT_FALSE(Voicing::decay_layer(note, 2, 100));
    EXPECT_FALSE(Voicing::decay_layer(note, 4, 100));
    // Records beyond the frequency list do not count.
    NoteData short_freq = note;
    short_freq.freq.resize(1);
    EXPECT_EQ(Voicing::decay_layer(short_freq, 0, 1000), (Decay{1, 2, -10}));
}

TEST(VoicingDecay, AtVelocity) {
    const Voicing v = fixture();
    const NoteData& note = v.notes[0].second;
    EXPECT_EQ(Voicing::decay_at(note, v.velocities, 10, 100), (Decay{1, 2, -10}));
    EXPECT_EQ(Voicing::decay_at(note, v.velocities, 127, 100), (Decay{3, 3, -3}));
    // Halfway between layers 0 and 1 at 100 Hz.
    const auto half = Voicing::decay_at(note, v.velocities, 48, 100);
    ASSERT_TRUE(half);
    EXPECT_NEAR(half->sigma_after, std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(half->prompt_ratio, std::sqrt(8.0), 1e-12);
    EXPECT_NEAR(half->after_db, -11.0, 1e-12);
    // Layer 2 has no record: between 61 and 91 the 61 layer stands alone, between
    // 91 and 124 the 124 layer.
    EXPECT_EQ(Voicing::decay_at(note, v.velocities, 80, 100), (Decay{2, 4, -12}));
    EXPECT_EQ(Voicing::decay_at(note, v.velocities, 100, 100), (Decay{3, 3, -3}));
    EXPECT_EQ(Voicing::decay_at(note, {}, 100, 100), (Decay{1, 2, -10}));
}

TEST(VoicingPartial, KeyBrackets) {
    const Voicing v = fixture();
    // Key 30 lies halfway between 27 and 33 (levels at velocity 35, partial 1: -1 and -3).
    const auto mid = v.partial(30, 35, 1, 100);
    ASSERT_TRUE(mid);
    EXPECT_DOUBLE_EQ(mid->amp_db, -2.0);
    // Decays: (1, 2, -10) at key 27 and (4, 8, -20) at key 33 (100 Hz is below its first record).
    EXPECT_NEAR(mid->sigma_after, 2.0, 1e-12);
    EXPECT_NEAR(mid->prompt_ratio, 4.0, 1e-12);
    EXPECT_NEAR(mid->after_db, -15.0, 1e-12);

    // Key 29 is a third of the way.
    const auto third = v.partial(29, 35, 1, 100);
    ASSERT_TRUE(third);
    EXPECT_NEAR(third->amp_db, -1.0 + (1.0 / 3.0) * -2.0, 1e-12);

    // Below the first key: the first key alone; above the last: the last alone.
    const auto low = v.partial(20, 35, 1, 100);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->amp_db, -1.0);
    EXPECT_DOUBLE_EQ(low->sigma_after, 1.0);
    const auto high = v.partial(108, 35, 1, 1000);
    ASSERT_TRUE(high);
    EXPECT_EQ(high->amp_db, -20.0);
    EXPECT_DOUBLE_EQ(high->sigma_after, 5.0);  // exp(ln 5): geometric even at t = 0
    // A measured key itself has t = 0.
    const auto on = v.partial(33, 35, 1, 110);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->amp_db, -3.0);
}

TEST(VoicingPartial, NoneCases) {
    const Voicing v = fixture();
    EXPECT_FALSE(v.partial(27, 60, 0, 100));  // partial 0
    EXPECT_FALSE(v.partial(27, 60, 4, 100));  // beyond the partial list at both sides
    // A level at both neighbouring keys but no decay record at either: none.
    const auto bare = Voicing::parse_with(
        table("[50]", R"("40": {"freq": [100], "amp_db": [[-1]], "decay": [[null]]},
                         "43": {"freq": [100], "amp_db": [[-2]], "decay": [[null]]})"),
        std::nullopt);
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_FALSE(bare->partial(41, 50, 1, 100));
    // Key 90 has no partial 2: between 33 and 90 the level of key 33 stands
    // alone, unscaled by t, while the decays of both keys blend.
    const auto one = v.partial(60, 35, 2, 220);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->amp_db, -4.0);
    const double t = 27.0 / 57.0;
    EXPECT_NEAR(one->after_db, -20.0 + t * 15.0, 1e-12);
    EXPECT_NEAR(one->sigma_after, dm::exp(dm::log(4.0) + t * (dm::log(5.0) - dm::log(4.0))), 1e-12);
}

TEST(VoicingRepair, CleanedNullsTheMeasurementFloor) {
    const auto v = Voicing::parse_with(
        table("[50, 60]", R"("87": {"freq": [100, 200],
                 "amp_db": [[-349.16, -300], [-300.5]],
                 "decay": [[{"sigma_after": 1, "prompt_ratio": 1, "after_db": 0},
                            {"sigma_after": 2, "prompt_ratio": 2, "after_db": 0}], []]})"),
        std::nullopt);
    ASSERT_TRUE(v.ok()) << v.error();
    const Voicing c = v->cleaned();
    const NoteData& note = c.notes[0].second;
    EXPECT_FALSE(note.amp_db[0][0]);
    EXPECT_FALSE(note.decay[0][0]);
    EXPECT_EQ(note.amp_db[0][1], -300.0);  // exactly -300 stays
    EXPECT_TRUE(note.decay[0][1]);
    EXPECT_FALSE(note.amp_db[1][0]);  // no decay beside it: nothing else changes
    EXPECT_TRUE(note.decay[1].empty());
    EXPECT_EQ(c.velocities, v->velocities);
    // The source is unchanged.
    EXPECT_EQ(v->notes[0].second.amp_db[0][0], -349.16);
}

TEST(VoicingRepair, EvenedAveragesTheTopKeysWithTheirListNeighbours) {
    auto rec = [](double s, double p, double a) {
        return "{\"sigma_after\": " + std::to_string(s) + ", \"prompt_ratio\": " + std::to_string(p) +
               ", \"after_db\": " + std::to_string(a) + "}";
    };
    auto note = [&](const std::string& key, const std::string& record) {
        return "\"" + key + "\": {\"freq\": [100], \"amp_db\": [[-1]], \"decay\": [[" + record + "]]}";
    };
    const auto v = Voicing::parse_with(
        table("[50]", note("78", rec(8, 1, -8)) + "," + note("80", rec(2, 2, -2)) + "," + note("99", rec(4, 4, -40)) +
                          "," + note("102", rec(1, 0.5, 30)) + "," + note("105", rec(16, 1, -16))),
        std::nullopt);
    ASSERT_TRUE(v.ok()) << v.error();
    const Voicing e = v->evened();
    // Keys 80 and below are untouched.
    EXPECT_EQ(e.notes[0].second, v->notes[0].second);
    EXPECT_EQ(e.notes[1].second, v->notes[1].second);
    // Key 99: 0.5 itself + 0.25 each of keys 80 and 102, whatever their keys.
    const Decay& d99 = *e.notes[2].second.decay[0][0];
    const double s99 = 0.5 * dm::log(4.0) + 0.25 * dm::log(2.0) + 0.25 * dm::log(1.0);
    const double q99 = 0.5 * dm::log(16.0) + 0.25 * dm::log(4.0) + 0.25 * dm::log(0.5);
    EXPECT_NEAR(d99.sigma_after, dm::exp(s99), 1e-12);
    EXPECT_NEAR(d99.prompt_ratio, dm::exp(q99 - s99), 1e-12);
    EXPECT_NEAR(d99.after_db, 0.5 * -40 + 0.25 * -2 + 0.25 * 30, 1e-12);
    // Key 102: prompt ratio below 1 becomes 1; a positive after_db becomes 0.
    const Decay& d102 = *e.notes[3].second.decay[0][0];
    EXPECT_EQ(d102.prompt_ratio, 1.0);
    EXPECT_EQ(d102.after_db, 0.0);
    // Key 105, the last entry: only 102 is averaged in, weights 0.5 and 0.25.
    const Decay& d105 = *e.notes[4].second.decay[0][0];
    const double s105 = (0.5 * dm::log(16.0) + 0.25 * dm::log(1.0)) / 0.75;
    EXPECT_NEAR(d105.sigma_after, dm::exp(s105), 1e-12);
    EXPECT_NEAR(d105.after_db, (0.5 * -16 + 0.25 * 30) / 0.75, 1e-12);
    // Levels and the source are untouched.
    EXPECT_EQ(e.notes[4].second.amp_db, v->notes[4].second.amp_db);
    EXPECT_EQ(v->notes[4].second.decay[0][0]->sigma_after, 16.0);
}

TEST(VoicingRepair, EvenedSkipsRecordsThatDoNotQualify) {
    const auto v = Voicing::parse_with(
        table("[50]", R"("81": {"freq": [100, 200], "amp_db": [[-1, -1]],
                                "decay": [[{"sigma_after": 0, "prompt_ratio": 2, "after_db": 5}, null]]},
                         "84": {"freq": [100, 200], "amp_db": [[-1, -1]],
                                "decay": [[{"sigma_after": 2, "prompt_ratio": 2, "after_db": -2}, null]]})"),
        std::nullopt);
    ASSERT_TRUE(v.ok()) << v.error();
    const Voicing e = v->evened();
    EXPECT_EQ(e.notes[0].second, v->notes[0].second);  // sigma 0: left as it is
    // Key 84's neighbour does not qualify: itself alone, weight 0.5.
    const Decay& d = *e.notes[1].second.decay[0][0];
    EXPECT_NEAR(d.sigma_after, 2.0, 1e-12);
    EXPECT_NEAR(d.prompt_ratio, 2.0, 1e-12);
    EXPECT_NEAR(d.after_db, -2.0, 1e-12);
}

TEST(VoicingEmbedded, EveryEmbeddedTextParses) {
    for (const auto which : {tables::Embedded::voicing, tables::Embedded::voicing_every}) {
        const auto v = Voicing::parse_with(tables::embedded(which), std::nullopt);
        EXPECT_TRUE(v.ok()) << v.error();
    }
    const auto merged = Voicing::parse_with(tables::embedded(tables::Embedded::voicing),
                                            tables::embedded(tables::Embedded::voicing_top));
    EXPECT_TRUE(merged.ok()) << merged.error();
}
