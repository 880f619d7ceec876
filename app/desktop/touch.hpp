#pragma once
// How played velocities map to the velocities the piano hears: unchanged, a
// lighter or heavier touch of adjustable strength, one fixed velocity, or a
// curve through eight points, between a lowest and a highest velocity.
#include <array>
#include <cstdint>

namespace corvalune {

enum class TouchKind : std::uint8_t { Linear = 0, LightTouch = 1, HeavyTouch = 2, Fixed = 3, Table = 4 };

struct Touch {
    // The curve at the inputs 0.125, 0.25, ..., 1.0 (kind Table).
    std::array<double, 8> table{0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.0};
    double amount = 0.0;        // strength of the light and heavy touches, used within 0..1
    std::uint8_t low = 1;       // lowest output velocity (its user keeps it within 1..127)
    std::uint8_t high = 127;    // highest output velocity (likewise)
    TouchKind kind = TouchKind::Linear;
    bool enabled = false;

    // The mapping on the normalised scale: x within 0..1 (clamped) to 0..1.
    double curve(double x) const;
};

}  // namespace corvalune
