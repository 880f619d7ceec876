#pragma once
// Small numeric helpers whose exact behaviour the engine relies on.
//
// The model's min and max ignore NaN: when one side is NaN the other is the
// result (std::max(NaN, x) returns NaN, std::max(x, NaN) returns x, so it
// cannot be used). clamp passes NaN through unchanged. Conversions from f64 to
// unsigned integers saturate: a plain static_cast of an out-of-range or NaN
// value is undefined behaviour.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace corvalune::num {

constexpr double max(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? b : a;
}

constexpr double min(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}

constexpr float max(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? b : a;
}

constexpr float min(float a, float b) {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}

// lo <= hi is the caller's promise. NaN stays NaN.
constexpr double clamp(double x, double lo, double hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

constexpr float clamp(float x, float lo, float hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// Truncates toward zero; negative or NaN gives 0, too large gives the maximum.
template <std::unsigned_integral T>
constexpr T saturate(double x) {
    if (!(x > 0.0)) return 0;
    constexpr double limit = static_cast<double>(std::numeric_limits<T>::max());
    // For 64 bits the maximum rounds up to 2^64 as a double, so >= is the test.
    if (x >= limit) return std::numeric_limits<T>::max();
    return static_cast<T>(x);
}

// Truncates toward zero, saturating at both ends; NaN gives 0.
template <std::signed_integral T>
constexpr T saturate(double x) {
    if (x != x) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (x <= lo) return std::numeric_limits<T>::min();
    if (x >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(x);
}

// Round half away from zero, then saturate.
template <std::integral T>
T round_saturate(double x) {
    return saturate<T>(std::round(x));
}

}  // namespace corvalune::num
