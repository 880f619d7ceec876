#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/params/ping.hpp"
#include "engine/params/tables.hpp"
#include "engine/util/dmath.hpp"

using namespace corvalune;

namespace {

// Keys 33 and 36 (36 with no entries) and 90; two bands; two layers.
constexpr const char* kFixture = R"({
  "velocities": [35, 124],
  "bands": [[1500, 2500], [2500, 4000]],
  "notes": {
    "90": [[[-20, 0.5], [-30, 0]], [[-10, 0.25], null]],
    "33": [[null, [-51, 1.5]], [[-40, 1.0], [-45, 0.8]]],
    "36": [[null, null], [null, null]]
  }
})";

Ping fixture() {
    auto p = Ping::parse(kFixture);
    EXPECT_TRUE(p.ok()) << p.error();
    return std::move(p).value();
}

double power(double db) { return dm::pow(10.0, db / 10.0); }

}  // namespace

TEST(Ping, ParsesAndSortsByKey) {
    const Ping p = fixture();
    ASSERT_EQ(p.notes.size(), 3u);
    EXPECT_EQ(p.notes[0].first, 33);
    EXPECT_EQ(p.notes[1].first, 36);
    EXPECT_EQ(p.notes[2].first, 90);
    EXPECT_EQ(p.bands[1], (std::pair<double, double>{2500, 4000}));
}

TEST(Ping, KeysAndVelocities) {
    const Ping p = fixture();
    // Key 33 at velocity 35: one item, the 2500-4000 band, power 10^-5.1, ring 1.5 s.
    for (const int key : {33, 20, 0}) {
        const auto bands = p.at(static_cast<std::uint8_t>(key), 35);
        ASSERT_EQ(bands.size(), 1u) << key;
        EXPECT_EQ(bands[0].band, (std::pair<double, double>{2500, 4000}));
        EXPECT_DOUBLE_EQ(bands[0].power, power(-51));
        EXPECT_DOUBLE_EQ(bands[0].ring_time, 1.5);
    }
    // Velocity 10 uses the 35 layer alone; NaN too.
    EXPECT_EQ(p.at(33, 10).size(), 1u);
    EXPECT_EQ(p.at(33, std::numeric_limits<double>::quiet_NaN()).size(), 1u);
    // Key 36 has no entries: nothing at any velocity.
    EXPECT_TRUE(p.at(36, 35).empty());
    EXPECT_TRUE(p.at(36, 127).empty());
    // Key 127 and 255 use key 90 alone; velocity 127 the 124 layer alone.
    const auto top = p.at(255, 127);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_DOUBLE_EQ(top[0].power, power(-10));
    EXPECT_DOUBLE_EQ(top[0].ring_time, 0.25);
}

TEST(Ping, CornerWeights) {
    const Ping p = fixture();
    // Key 34 weighs key 33 by 2/3 and key 36 by 1/3 (which has nothing): only
    // key 33's entries, scaled by 2/3, at velocity 35 exactly (layer 124 weight 0).
    const auto k34 = p.at(34, 35);
    ASSERT_EQ(k34.size(), 1u);
    EXPECT_NEAR(k34[0].power, power(-51) * (2.0 / 3.0), 1e-18);
    EXPECT_NEAR(k34[0].ring_time, 1.5, 1e-12);
    // Halfway between the layers at key 33: band 0 from the upper layer only,
    // band 1 power-weighted over both.
    const auto mid = p.at(33, 79.5);
    ASSERT_EQ(mid.size(), 2u);
    EXPECT_NEAR(mid[0].power, 0.5 * power(-40), 1e-15);
    EXPECT_NEAR(mid[0].ring_time, 1.0, 1e-12);
    const double p1 = 0.5 * power(-51), p2 = 0.5 * power(-45);
    EXPECT_NEAR(mid[1].power, p1 + p2, 1e-15);
    EXPECT_NEAR(mid[1].ring_time, dm::exp((dm::log(1.5) * p1 + dm::log(0.8) * p2) / (p1 + p2)), 1e-12);
    // A ring time of 0 counts as 0.001 s.
    const auto zero = p.at(90, 35);
    ASSERT_EQ(zero.size(), 2u);
    EXPECT_NEAR(zero[1].ring_time, 0.001, 1e-15);
}

TEST(Ping, Errors) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"velocities": [35, 61], "bands": [[1, 2]], "notes": {"40": [[null]]}})",
         "ping table: key 40 does not have 2 layers of 1 bands"},
        {R"({"velocities": [35], "bands": [[1, 2]], "notes": {"+40": [[null, null]]}})",
         "ping table: key +40 does not have 1 layers of 1 bands"},
        {R"({"velocities": [35], "bands": [[1, 2]], "notes": {}})", "ping table: no notes"},
        {R"({"velocities": [], "bands": [[1, 2]], "notes": {"40": []}})", "ping table: no notes"},
        {R"({"velocities": [35], "bands": [[1, 2]], "notes": {"x": [[null]]}})", "invalid digit found in string"},
        {R"({"velocities": [35], "bands": [[1, 2]], "notes": {"256": [[null]]}})",
         "number too large to fit in target type"},
        {R"({"velocities": [35], "bands": [[1, 2, 3]], "notes": {"40": [[null]]}})", "invalid length 3"},
        {R"({"velocities": [35], "bands": [[1, 2]], "notes": {"40": [[[1]]]}})", "invalid length 1"},
        {R"({"velocities": [35], "bands": [[1, 2]]})", "missing field `notes`"},
    };
    for (const auto& c : cases) {
        const auto p = Ping::parse(c.text);
        ASSERT_FALSE(p.ok()) << c.text;
        EXPECT_NE(p.error().find(c.error), std::string::npos) << c.text << ": " << p.error();
    }
    // No bands: a valid table that returns nothing.
    const auto none = Ping::parse(R"({"velocities": [35], "bands": [], "notes": {"40": [[]]}})");
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_TRUE(none->at(40, 35).empty());
}

TEST(Ping, EmbeddedTextParses) {
    const auto p = Ping::parse(tables::embedded(tables::Embedded::ping));
    EXPECT_TRUE(p.ok()) << p.error();
}
