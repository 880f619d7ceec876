#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/params/regulate.hpp"
#include "engine/params/tables.hpp"

using namespace corvalune;

namespace {

// A regulation text with value(row, column) in each cell.
std::string text(const std::vector<double>& velocities, std::size_t rows,
                 const std::function<double(std::size_t, std::size_t)>& value, std::size_t short_row = 999) {
    std::string out = "{\"velocities\": [";
    for (std::size_t k = 0; k < velocities.size(); ++k) {
        if (k) out += ',';
        out += std::to_string(velocities[k]);
    }
    out += "], \"db\": [";
    for (std::size_t r = 0; r < rows; ++r) {
        out += r ? ",[" : "[";
        const std::size_t columns = r == short_row ? velocities.size() - 1 : velocities.size();
        for (std::size_t k = 0; k < columns; ++k) {
            if (k) out += ',';
            out += std::to_string(value(r, k));
        }
        out += "]";
    }
    return out + "]}";
}

const std::vector<double> kVelocities{20, 35, 50, 62, 74, 86, 98, 110, 124};

Regulation parsed(const std::string& t) {
    auto r = Regulation::parse(t);
    EXPECT_TRUE(r.ok()) << r.error();
    return std::move(r).value();
}

}  // namespace

TEST(Regulation, KeyClampAndVelocityColumns) {
    // Cell = 100 * row + column: every read says where it came from.
    const Regulation r = parsed(text(kVelocities, 88, [](auto row, auto col) { return 100.0 * row + col; }));
    const struct {
        int key;
        double velocity;
        double db;
    } cases[] = {
        {0, 20, 0},          {20, 20, 0},         {21, 20, 0},        {22, 20, 100},
        {108, 20, 8700},     {109, 20, 8700},     {255, 20, 8700},    // keys clamp to 21..108
        {60, 10, 3900},      {60, 20, 3900},      {60, 127, 3908},    // held beyond the outer columns
        {60, 124, 3908},     {60, 42.5, 3901.5},  {60, 35, 3901},     // halfway between 35 and 50
        {60, 117, 3907.5},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(r.db_at(static_cast<std::uint8_t>(c.key), c.velocity), c.db) << c.key << " " << c.velocity;
    // A NaN velocity reads the first column, never outside the row.
    EXPECT_EQ(r.db_at(60, std::numeric_limits<double>::quiet_NaN()), 3900.0);
}

TEST(Regulation, ShapeErrors) {
    const auto cell = [](auto, auto) { return 1.0; };
    const std::string shape = "regulation table: 88 keys of one value per velocity expected";
    EXPECT_EQ(Regulation::parse(text(kVelocities, 87, cell)).error(), shape);
    EXPECT_EQ(Regulation::parse(text(kVelocities, 89, cell)).error(), shape);
    EXPECT_EQ(Regulation::parse(text(kVelocities, 88, cell, 40)).error(), shape);
    EXPECT_EQ(Regulation::parse(text({}, 88, cell)).error(), shape);
    EXPECT_EQ(Regulation::parse(R"({"velocities": [1]})").error(), "missing field `db`");
    EXPECT_EQ(Regulation::parse(R"({"velocities": [1], "db": [], "db": []})").error(), "duplicate field `db`");
    EXPECT_FALSE(Regulation::parse(R"({"velocities": [1], "db": [[null]]})").ok());  // nulls are not allowed
    // Descending velocities are accepted; the look-up assumes ascending ones.
    EXPECT_TRUE(Regulation::parse(text({50, 20}, 88, cell)).ok());
}

TEST(RegulationEvened, RunningMedianThenThreeKeyMean) {
    // Column 0 begins 5.87, 6.39, 6.85, 3.55, 7: key 21's median of keys 21..24
    // is 6.39 (the upper middle of four), key 22's median of 21..25 also 6.39.
    const std::vector<double> start{5.87, 6.39, 6.85, 3.55, 7};
    const Regulation r = parsed(text({35, 50}, 88, [&](auto row, auto col) {
        if (col == 0 && row < start.size()) return start[row];
        return col == 0 ? 7.0 : 0.25 * row;
    }));
    const Regulation e = r.evened();
    EXPECT_EQ(e.velocities, r.velocities);
    ASSERT_EQ(e.db.size(), 88u);
    EXPECT_DOUBLE_EQ(e.db[0][0], 6.39);
    // A straight line along the keys stays straight inside the keyboard; the
    // ends take the median of a one-sided window.
    EXPECT_DOUBLE_EQ(e.db[40][1], 0.25 * 40);
    // Row 0: the medians of rows 0..3 and of rows 0..4 are both 0.5 (upper middle).
    EXPECT_DOUBLE_EQ(e.db[0][1], 0.5);
    // Row 87: medians of rows 83..87 (row 85) and of rows 84..87 (row 86, upper middle).
    EXPECT_DOUBLE_EQ(e.db[87][1], (0.25 * 85 + 0.25 * 86 + 0.25 * 86) / 3);
}

TEST(RegulationEvened, ConstantStaysAndASpikeNeverReachesIt) {
    const Regulation flat = parsed(text({35, 50}, 88, [](auto, auto col) { return col ? -2.5 : 4.0; }));
    const Regulation e = flat.evened();
    for (std::size_t row = 0; row < 88; ++row) {
        EXPECT_DOUBLE_EQ(e.db[row][0], 4.0);
        EXPECT_DOUBLE_EQ(e.db[row][1], -2.5);
    }
    // One key far above its neighbours, at the edge and in the middle.
    for (const std::size_t spike : {std::size_t{0}, std::size_t{1}, std::size_t{44}, std::size_t{87}}) {
        const Regulation r = parsed(text({35}, 88, [&](auto row, auto) { return row == spike ? 1e6 : 1.0; }));
        const Regulation s = r.evened();
        for (std::size_t row = 0; row < 88; ++row) EXPECT_DOUBLE_EQ(s.db[row][0], 1.0) << spike << " " << row;
        const Regulation low = parsed(text({35}, 88, [&](auto row, auto) { return row == spike ? -1e6 : 1.0; }));
        for (const auto& row : low.evened().db) EXPECT_DOUBLE_EQ(row[0], 1.0) << spike;
    }
}

TEST(Regulation, EmbeddedTextsParse) {
    for (const auto which : {tables::Embedded::strike, tables::Embedded::regulation, tables::Embedded::top_level}) {
        const auto r = Regulation::parse(tables::embedded(which));
        EXPECT_TRUE(r.ok()) << r.error();
    }
}
