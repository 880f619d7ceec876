/*
 * Computes second-order filter coefficients by the RBJ cookbook formulas, with every coefficient
 * divided by a0 so that callers can treat a0 as 1. The two shelves share shelf(), which turns the
 * corner frequency and gain into the amplitude factor a, cos w and the 2·sqrt(a)·alpha term. peak
 * and high_pass derive w and alpha from their own q.
 */
#include "engine/dsp/cookbook.hpp"

#include <cmath>
#include <numbers>

#include "engine/util/dmath.hpp"

namespace corvalune::cookbook {
namespace {

struct Shelf {
    double a, cw, beta;
};

Shelf shelf(double f, double gain_db, double rate) {
    // a is 10^(gain/40), the square root of the linear gain: +12 dB gives a ≈ 1.995. Because the
    // slope is fixed at 1, alpha reduces to sin(w)/2·√2.
    const double a = dm::pow(10.0, gain_db / 40.0);
    const double w = 2.0 * std::numbers::pi * f / rate;
    const double alpha = dm::sin(w) / 2.0 * std::numbers::sqrt2;
    return {a, dm::cos(w), 2.0 * std::sqrt(a) * alpha};
}

}  // namespace

Coeffs low_shelf(double f, double gain_db, double rate) {
    const auto [a, cw, beta] = shelf(f, gain_db, rate);
    // a0 is the constant term of the denominator. Dividing every coefficient by it lets the
    // recursion run with an implied a0 of 1.
    const double a0 = (a + 1.0) + (a - 1.0) * cw + beta;
    return {a * ((a + 1.0) - (a - 1.0) * cw + beta) / a0, 2.0 * a * ((a - 1.0) - (a + 1.0) * cw) / a0,
            a * ((a + 1.0) - (a - 1.0) * cw - beta) / a0, -2.0 * ((a - 1.0) + (a + 1.0) * cw) / a0,
            ((a + 1.0) + (a - 1.0) * cw - beta) / a0};
}

Coeffs high_shelf(double f, double gain_db, double rate) {
    const auto [a, cw, beta] = shelf(f, gain_db, rate);
    const double a0 = (a + 1.0) - (a - 1.0) * cw + beta;
    return {a * ((a + 1.0) + (a - 1.0) * cw + beta) / a0, -2.0 * a * ((a - 1.0) + (a + 1.0) * cw) / a0,
            a * ((a + 1.0) + (a - 1.0) * cw - beta) / a0, 2.0 * ((a - 1.0) - (a + 1.0) * cw) / a0,
            ((a + 1.0) - (a - 1.0) * cw - beta) / a0};
}

Coeffs peak(double f, double q, double gain_db, double rate) {
    const double a = dm::pow(10.0, gain_db / 40.0);
    const double w = 2.0 * std::numbers::pi * f / rate;
    const double cw = dm::cos(w);
    const double alpha = dm::sin(w) / (2.0 * q);
    // With gain_db 0, a is 1 and the numerator equals the denominator, so the section passes
    // signal through unchanged.
    const double a0 = 1.0 + alpha / a;
    return {(1.0 + alpha * a) / a0, -2.0 * cw / a0, (1.0 - alpha * a) / a0, -2.0 * cw / a0, (1.0 - alpha / a) / a0};
}

Coeffs high_pass(double f, double q, double rate) {
    const double w = 2.0 * std::numbers::pi * f / rate;
    const double cw = dm::cos(w);
    const double alpha = dm::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    return {(1.0 + cw) / 2.0 / a0, -(1.0 + cw) / a0, (1.0 + cw) / 2.0 / a0, -2.0 * cw / a0, (1.0 - alpha) / a0};
}

}  // namespace corvalune::cookbook
