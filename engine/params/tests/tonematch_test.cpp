#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/params/tables.hpp"
#include "engine/params/tonematch.hpp"
#include "engine/util/dmath.hpp"

using namespace corvalune;

namespace {

// Keys 21, 24, 105; velocities 35, 61; ratios 1, 2, 135. db = key + velocity/1000
// + ratio index * 100 makes every read traceable; level = key + velocity/1000.
constexpr const char* kFixture = R"({
  "keys": [21, 24, 105], "velocities": [35, 61], "ratios": [1, 2, 135],
  "db": [[[21.035, 121.035, 221.035], [21.061, 121.061, 221.061]],
         [[24.035, 124.035, 224.035], [24.061, 124.061, 224.061]],
         [[105.035, 205.035, 305.035], [105.061, 205.061, 305.061]]],
  "level": [[21.035, 21.061], [24.035, 24.061], [105.035, 105.061]],
  "extra": "skipped"
})";

ToneMatch fixture() {
    auto t = ToneMatch::parse(kFixture);
    EXPECT_TRUE(t.ok()) << t.error();
    return std::move(t).value();
}

}  // namespace

TEST(ToneMatch, CurveBracketsKeysAndVelocities) {
    const ToneMatch t = fixture();
    const struct {
        int key;
        double velocity;
        double at_ratio0;
    } cases[] = {
        {21, 35, 21.035},  {0, 35, 21.035},  {20, 20, 21.035},     // key 21 and below: row 21
        {105, 61, 105.061}, {127, 127, 105.061}, {255, 61, 105.061}, // key 105 and above: row 105
        {22, 35, 21.035 + (24.035 - 21.035) / 3},                  // a third of the way from 21 to 24
        {21, 48, 21.048},                                          // halfway between 35 and 61
        {21, 127, 21.061},                                         // above the last layer
        {21, std::numeric_limits<double>::quiet_NaN(), 21.035},
    };
    for (const auto& c : cases) {
        const auto curve = t.curve(static_cast<std::uint8_t>(c.key), c.velocity);
        ASSERT_EQ(curve.size(), 3u);
        EXPECT_NEAR(curve[0], c.at_ratio0, 1e-12) << c.key << " " << c.velocity;
        EXPECT_NEAR(curve[2] - curve[0], 200.0, 1e-9);  // the same weights at every ratio
    }
}

TEST(ToneMatch, AtIsLinearInTheLogOfTheRatio) {
    const ToneMatch t = fixture();
    const std::vector<double> values{10, 20, 30};
    const struct {
        double x;
        double value;
    } cases[] = {
        {1, 10},
        {0.5, 10},                                       // below the first ratio
        {1.5, 10 + 10 * dm::log(1.5) / dm::log(2.0)},  // weight ln 1.5 / ln 2 on the value at 2
        {2, 20},
        {135, 30},
        {200, 30},                                       // beyond the last ratio
        {std::numeric_limits<double>::quiet_NaN(), 10},
        {-1, 10},
        {0, 10},
    };
    for (const auto& c : cases) EXPECT_NEAR(t.at(values, c.x), c.value, 1e-12) << c.x;
    EXPECT_NEAR(dm::log(1.5) / dm::log(2.0), 0.585, 1e-3);
    // A shorter curve is never read past its end.
    EXPECT_EQ(t.at(std::vector<double>{7}, 50), 7.0);
    EXPECT_EQ(t.at({}, 50), 0.0);
}

TEST(ToneMatch, AtTestsTheOuterRatiosBeforeSearching) {
    // Ratios that do not ascend pass validation; below the first ratio reads
    // the first value and at or above the last the last value, whatever lies
    // between.
    const auto t = ToneMatch::parse(R"({"keys": [21], "velocities": [35], "ratios": [1, 0.25, 3, 2], "db": [[[10, 20, 30, 40]]]})");
    ASSERT_TRUE(t.ok()) << t.error();
    const std::vector<double> values{10, 20, 30, 40};
    EXPECT_EQ(t->at(values, 0.5), 10.0);
    EXPECT_EQ(t->at(values, 2.5), 40.0);
    EXPECT_EQ(t->at(values, 2), 40.0);
    EXPECT_EQ(t->at(values, std::numeric_limits<double>::quiet_NaN()), 10.0);
    // Between 1 and 2 the search places x after the 0.25 entry, before 3.
    EXPECT_NEAR(t->at(values, 1.5), 20 + 10 * dm::log(1.5 / 0.25) / dm::log(3 / 0.25), 1e-12);
}

TEST(ToneMatch, Level) {
    const ToneMatch t = fixture();
    EXPECT_NEAR(t.level_at(22, 48), (2.0 / 3) * 21.048 + (1.0 / 3) * 24.048, 1e-12);
    EXPECT_NEAR(t.level_at(200, 200), 105.061, 1e-12);
    const auto bare = ToneMatch::parse(R"({"keys": [21], "velocities": [35], "ratios": [1], "db": [[[3]]]})");
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(bare->level_at(21, 35), 0.0);
    EXPECT_EQ(bare->level_at(90, 127), 0.0);
}

TEST(ToneMatch, Inconsistent) {
    const std::string inconsistent = "tone match table: empty or inconsistent";
    const char* cases[] = {
        R"({"keys": [21, 24], "velocities": [35], "ratios": [1], "db": [[[3]]]})",       // db rows != keys
        R"({"keys": [21], "velocities": [35], "ratios": [], "db": [[[]]]})",             // no ratios
        R"({"keys": [], "velocities": [35], "ratios": [1], "db": []})",                  // no keys
        R"({"keys": [21], "velocities": [], "ratios": [1], "db": [[]]})",                // no velocities
        R"({"keys": [21], "velocities": [35, 61], "ratios": [1], "db": [[[3]]]})",       // layers != velocities
        R"({"keys": [21], "velocities": [35], "ratios": [1, 2], "db": [[[3]]]})",        // values != ratios
        R"({"keys": [21], "velocities": [35], "ratios": [1], "db": [[[3]]], "level": [[1], [2]]})",
        R"({"keys": [21], "velocities": [35], "ratios": [1], "db": [[[3]]], "level": [[1, 2]]})",
    };
    for (const char* c : cases) EXPECT_EQ(ToneMatch::parse(c).error(), inconsistent) << c;
    EXPECT_EQ(ToneMatch::parse(R"({"keys": [21], "velocities": [35], "ratios": [1]})").error(), "missing field `db`");
    EXPECT_FALSE(ToneMatch::parse(R"({"keys": [21], "velocities": [35], "ratios": [1], "db": [[[null]]]})").ok());
}

TEST(ToneMatch, EmbeddedTextsParse) {
    for (const auto which : {tables::Embedded::tone_match, tables::Embedded::tone_even}) {
        const auto t = ToneMatch::parse(tables::embedded(which));
        EXPECT_TRUE(t.ok()) << t.error();
    }
}
