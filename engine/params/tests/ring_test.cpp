#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "engine/params/ring.hpp"
#include "engine/params/tables.hpp"

using namespace corvalune;

namespace {

constexpr double kNeper = 8.685889638065035;

// 88 keys of late slopes: key 60 has [-2, null, -1] at velocity 50 and
// [-4, -3] at 91; key 100 partial 1 is -0.005; every other key [-1].
std::string ring_text(bool with_after) {
    std::string late;
    for (int key = 21; key <= 108; ++key) {
        if (key > 21) late += ",";
        if (key == 60)
            late += "[[-2, null, -1], [-4, -3]]";
        else if (key == 100)
            late += "[[-0.005], [-0.005]]";
        else
            late += "[[-1], [-1]]";
    }
    std::string text = R"({"velocities": [50, 91], "late": [)" + late + "]";
    if (with_after) text += R"(, "after": [[10, 10], [1], [], [-6.64, -12.71]])";
    return text + "}";
}

RingTable ring(bool with_after = true) {
    auto r = RingTable::parse(ring_text(with_after));
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

}  // namespace

TEST(RingTable, Sigma) {
    const RingTable r = ring();
    const struct {
        int key;
        double velocity;
        std::size_t n;
        std::optional<double> sigma;
    } cases[] = {
        {20, 70, 1, std::nullopt},   {109, 70, 1, std::nullopt}, {60, 70, 0, std::nullopt},
        {60, 30, 1, 2 / kNeper},     // below the first layer: the 50 layer alone
        {60, 120, 1, 4 / kNeper},    // above the last: the 91 layer alone
        {60, 70.5, 1, 3 / kNeper},   // halfway
        {60, 70.5, 2, 3 / kNeper},   // null at 50: the 91 value
        {60, 70.5, 3, 1 / kNeper},   // missing at 91: the 50 value
        {60, 30, 2, std::nullopt},   // null in the one layer read
        {60, 70.5, 4, std::nullopt},
        {100, 70, 1, 0.01 / kNeper},  // slopes count as at least 0.01 dB/s
        {100, 70, 2, std::nullopt},
        {60, std::numeric_limits<double>::quiet_NaN(), 1, 2 / kNeper},
    };
    for (const auto& c : cases) {
        const auto got = r.sigma(static_cast<std::uint8_t>(c.key), c.velocity, c.n);
        ASSERT_EQ(got.has_value(), c.sigma.has_value()) << c.key << " " << c.velocity << " " << c.n;
        if (got) {
            EXPECT_NEAR(*got, *c.sigma, 1e-15) << c.key << " " << c.velocity << " " << c.n;
        }
    }
}

TEST(RingTable, AfterDb) {
    const RingTable r = ring();
    // "after" has rows for keys 21 to 24 only: key 60 is beyond it.
    EXPECT_EQ(r.after_db(60, 70.5), 0.0);
    EXPECT_EQ(r.after_db(20, 70.5), 0.0);
    EXPECT_EQ(r.after_db(21, 30), 10.0);
    EXPECT_EQ(r.after_db(22, 30), 1.0);
    EXPECT_EQ(r.after_db(22, 120), 0.0);    // row shorter than the layers
    EXPECT_EQ(r.after_db(22, 70.5), 1.0);   // only the lower value
    EXPECT_EQ(r.after_db(23, 70.5), 0.0);   // empty row
    EXPECT_NEAR(r.after_db(24, 70.5), -9.675, 1e-12);  // halfway between -6.64 and -12.71
    EXPECT_EQ(r.after_db(24, 30), -6.64);
    EXPECT_EQ(r.after_db(24, 91), -12.71);
    // Without "after", every key reads 0.
    const RingTable bare = ring(false);
    for (int key = 0; key < 256; key += 7) EXPECT_EQ(bare.after_db(static_cast<std::uint8_t>(key), 70), 0.0);
}

TEST(RingTable, Errors) {
    EXPECT_FALSE(RingTable::parse(R"({"velocities": [50], "late": [[[-1]]]})").ok());  // 1 key, not 88
    std::string late88 = "[";
    for (int i = 0; i < 88; ++i) late88 += i ? ",[]" : "[]";
    late88 += "]";
    EXPECT_TRUE(RingTable::parse(R"({"velocities": [50], "late": )" + late88 + "}").ok());
    EXPECT_FALSE(RingTable::parse(R"({"velocities": [], "late": )" + late88 + "}").ok());
    EXPECT_EQ(RingTable::parse(R"({"late": )" + late88 + "}").error(), "missing field `velocities`");
    EXPECT_FALSE(RingTable::parse(R"({"velocities": [50], "late": )" + late88 + R"(, "after": [[null]]})").ok());
}

TEST(RingTone, At) {
    std::string rows;
    for (int key = 21; key <= 108; ++key) {
        if (key > 21) rows += ",";
        rows += key == 80 ? "[0, -14.44, -15.28, -12.01, -37.64, 0]" : key == 90 ? "[3, -1]" : "[]";
    }
    const auto t = RingTone::parse(R"({"partials": [)" + rows + "]}");
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->at(80, 4), -37.64);
    EXPECT_EQ(t->at(80, 6), 0.0);
    EXPECT_EQ(t->at(90, 0), 0.0);  // a positive value gives 0
    EXPECT_EQ(t->at(90, 1), -1.0);
    EXPECT_EQ(t->at(20, 0), 0.0);
    EXPECT_EQ(t->at(109, 0), 0.0);
    EXPECT_EQ(t->at(60, 0), 0.0);
    EXPECT_FALSE(RingTone::parse(R"({"partials": [[0]]})").ok());
    EXPECT_EQ(RingTone::parse("{}").error(), "missing field `partials`");
}

TEST(Ring, EmbeddedTextsParse) {
    const auto r = RingTable::parse(tables::embedded(tables::Embedded::ring));
    EXPECT_TRUE(r.ok()) << r.error();
    const auto t = RingTone::parse(tables::embedded(tables::Embedded::ring_tone));
    EXPECT_TRUE(t.ok()) << t.error();
}
