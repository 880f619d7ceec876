/*
 * Checks Touch::curve, which maps an input x to an output clamped to 0..1 according to the touch's
 * kind: Linear clamps x, Fixed always gives 1, LightTouch and HeavyTouch bend upward or downward
 * by an amount treated as 0..1, and Table interpolates eight points. The table cases show the
 * points sit at x = 1/8, 2/8, … 1 with 0 at x = 0: all ones at 0.0625, halfway to the first point,
 * gives 0.5; the stepped table at 0.3125, halfway between 0.2 and 0.4, gives 0.3; and 0 rising to
 * 3 at 0.9375 would give 1.5, clamped to 1.
 */
#include <gtest/gtest.h>

#include "app/desktop/touch.hpp"

using namespace corvalune;

namespace {

// Builds a Touch of the given kind; amount only matters for the light and heavy kinds.
Touch of(TouchKind kind, double amount = 0.0) {
    Touch t;
    t.kind = kind;
    t.amount = amount;
    return t;
}

Touch table(std::array<double, 8> values) {
    Touch t;
    t.kind = TouchKind::Table;
    t.table = values;
    return t;
}

TEST(Touch, CurveTable) {
    const Touch stepped = table({0.1, 0.2, 0.4, 0.5, 0.6, 0.8, 0.9, 1.0});
    struct Case {
        const char* what;
        Touch touch;
        double x;
        double expected;
    };
    // Worked numbers for the bends: light 0.5 takes 0.25 to 0.5 and light 1 takes 0.0625 to 0.5,
    // while heavy 0.5 takes 0.5 to 0.25 and heavy 1 takes it to 0.0625.
    const Case cases[] = {
        {"linear above 1", of(TouchKind::Linear), 1.5, 1.0},
        {"linear below 0", of(TouchKind::Linear), -0.2, 0.0},
        {"linear inside", of(TouchKind::Linear), 0.3, 0.3},
        {"light 0.5 at 0.25", of(TouchKind::LightTouch, 0.5), 0.25, 0.5},
        {"light 1 at 1/16", of(TouchKind::LightTouch, 1.0), 0.0625, 0.5},
        {"light above 1 acts as 1", of(TouchKind::LightTouch, 7.0), 0.0625, 0.5},
        {"light 0 is linear", of(TouchKind::LightTouch, 0.0), 0.3, 0.3},
        {"light below 0 acts as 0", of(TouchKind::LightTouch, -3.0), 0.3, 0.3},
        {"heavy 0.5 at 0.5", of(TouchKind::HeavyTouch, 0.5), 0.5, 0.25},
        {"heavy 1 at 0.5", of(TouchKind::HeavyTouch, 1.0), 0.5, 0.0625},
        {"heavy above 1 acts as 1", of(TouchKind::HeavyTouch, 2.0), 0.5, 0.0625},
        {"heavy at 0", of(TouchKind::HeavyTouch, 0.5), 0.0, 0.0},
        {"light at 0", of(TouchKind::LightTouch, 0.5), 0.0, 0.0},
        {"fixed", of(TouchKind::Fixed), 0.1, 1.0},
        {"fixed at 0", of(TouchKind::Fixed), 0.0, 1.0},
        {"all ones, first segment", table({1, 1, 1, 1, 1, 1, 1, 1}), 0.0625, 0.5},
        {"all ones at 0.125", table({1, 1, 1, 1, 1, 1, 1, 1}), 0.125, 1.0},
        {"all ones beyond", table({1, 1, 1, 1, 1, 1, 1, 1}), 0.6, 1.0},
        {"table at 0", stepped, 0.0, 0.0},
        {"table at a point", stepped, 0.375, 0.4},
        {"table between t1 and t2", stepped, 0.3125, 0.3},
        {"table at 1", stepped, 1.0, 1.0},
        {"table above 1", stepped, 3.0, 1.0},
        {"table above range is clamped", table({2, 2, 2, 2, 2, 2, 2, 2}), 0.5, 1.0},
        {"table below range is clamped", table({-1, -1, -1, -1, -1, -1, -1, -1}), 0.5, 0.0},
        {"table crossing range", table({0, 0, 0, 0, 0, 0, 0, 3}), 0.9375, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DOUBLE_EQ(c.touch.curve(c.x), c.expected);
    }
}

// Across the open range light stays above the diagonal and heavy below it, both strictly rising,
// and both meet 1 at x = 1.
TEST(Touch, LightAndHeavyBendTheWholeRangeApart) {
    const Touch light = of(TouchKind::LightTouch, 0.5);
    const Touch heavy = of(TouchKind::HeavyTouch, 0.5);
    double previous_light = 0.0;
    double previous_heavy = 0.0;
    for (int i = 1; i < 100; ++i) {
        const double x = i / 100.0;
        EXPECT_GT(light.curve(x), x);
        EXPECT_LT(heavy.curve(x), x);
        EXPECT_GT(light.curve(x), previous_light);
        EXPECT_GT(heavy.curve(x), previous_heavy);
        previous_light = light.curve(x);
        previous_heavy = heavy.curve(x);
    }
    EXPECT_EQ(light.curve(1.0), 1.0);
    EXPECT_EQ(heavy.curve(1.0), 1.0);
}

}  // namespace
