/*
 * Tests the math functions of dmath.hpp in four ways: random sweeps bound each function's worst
 * error, in double ulps, against the long double C library function; a table of special inputs
 * demands exact results bit for bit, signed zeros included; further checks tie sincos, the float,
 * integer and complex overloads to the double functions; and hashes of several thousand outputs
 * per function pin every result bit. All random inputs come from SplitMix64 streams with fixed
 * seeds, so every run sees the same inputs. The environment variable DMATH_SAMPLES sets how many
 * inputs each sweep range draws.
 */
#include "engine/util/dmath.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/util/random.hpp"

namespace dm = corvalune::dm;
using corvalune::SplitMix64;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Quiet NaN for the special-value table; same() matches NaNs by NaN-ness alone, so the payload and
// sign of this one do not matter.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Distance from the reference in units of the double ulp at the reference
// (the subnormal spacing below the normals). The long double functions are
// good to about a thousandth of a double ulp, so the bounds below, set a little
// above the worst seen over a million samples per range, catch any loss.
long double ulp_error(double got, long double ref) {
    // A NaN reference accepts any NaN; the score 1e30 is far above every bound, so any such
    // mismatch fails its range.
    if (std::isnan(ref)) return std::isnan(got) ? 0.0L : 1e30L;
    if (std::isinf(ref)) {
        // A finite reference beyond DBL_MAX still rounds to the infinity.
        return got == static_cast<double>(ref) ? 0.0L : 1e30L;
    }
    // From here the reference is finite, so its magnitude has a binary exponent to measure
    // against.
    const long double a = std::fabs(ref);
    int e = std::ilogb(a);
    // Clamping at the smallest normal exponent makes the unit the subnormal spacing 2^-1074 for
    // every reference below the normals. Example: ref = 3.0 gives e = 1 and ulp = 2^-51; ref =
    // 1e-310 has a long double exponent far below -1022, is clamped, and gets ulp = 2^-1074.
    if (e < -1022) e = -1022;
    const long double ulp = std::ldexp(1.0L, e - 52);
    // ref is finite here, but it may still lie beyond DBL_MAX and round to infinity as a double,
    // in which case the infinite result is correct.
    if (std::isinf(got)) {
        // Overflow is right only when the reference rounds to infinity.
        return static_cast<double>(ref) == got ? 0.0L : 1e30L;
    }
    // Example: got 1.0 against ref 1 + 2^-54 gives e = 0, ulp = 2^-52 and an error of 0.25; got 1
    // + 2^-52 against ref 1.0 gives exactly 1.
    return std::fabs(static_cast<long double>(got) - ref) / ulp;
}

// Uniform spreads inputs linearly over the interval; Log spreads the logarithm of the magnitude,
// so each decade gets an equal share and ranges such as 1e-300 to 1e-3 are not drawn almost
// entirely near their top.
enum class Spread { Uniform, Log };

// One row of the unary sweep: a function under test, its long double reference, the input
// interval, how inputs spread over it, and the allowed worst error.
struct Range1 {
    std::string name;
    std::function<double(double)> f;
    // The reference takes the input widened to long double, which is exact, so both sides see the
    // same value.
    std::function<long double(long double)> ref;
    double lo;
    double hi;
    Spread spread;
    // The highest ulp_error any drawn input may reach in this range.
    double max_ulp;
};

double draw(SplitMix64& rng, double lo, double hi, Spread spread) {
    // uniform() lies in [0, 1), so the result lies in [lo, hi) up to rounding. Example: lo = -200,
    // hi = 200 and a draw of 0.25 give -100.
    if (spread == Spread::Uniform) return lo + (hi - lo) * rng.uniform();
    // Log-uniform magnitude between |lo| and |hi| (both of one sign), drawn
    // with the deterministic functions so the pinned hashes see fixed inputs.
    const double a = dm::log(std::fabs(lo));
    const double b = dm::log(std::fabs(hi));
    // Example: lo = 1e-3, hi = 1e3 and a draw of 0.5 put the exponent at about 0, giving a
    // magnitude near 1.
    const double m = dm::exp(a + (b - a) * rng.uniform());
    // The sign comes from lo alone, so both ends must share a sign; "cos wide" draws magnitudes
    // between 1 and 1e6 and negates them. The ends may come in either order, as in "expm1 tiny".
    return lo < 0.0 ? -m : m;
}

// The double nearest pi, used for the symmetric ranges of width pi/2.
constexpr double kPi = 3.141592653589793;

// Samples per range: a quick default; set DMATH_SAMPLES for a long sweep.
int samples() {
    // The variable is read once, on the first call, and the count is kept for the rest of the
    // process.
    static const int n = [] {
        const char* v = std::getenv("DMATH_SAMPLES");
        return v != nullptr ? std::atoi(v) : 20000;
    }();
    return n;
}

// The table is built once, on first use, and kept in a static.
const std::vector<Range1>& unary_ranges() {
    static const std::vector<Range1> ranges = [] {
        // The parameter types double(*)(double) and long double(*)(long double) pick the matching
        // overload out of each overload set, so d wraps the double version under test and l the
        // long double reference.
        auto d = [](double (*f)(double)) { return std::function<double(double)>(f); };
        auto l = [](long double (*f)(long double)) { return std::function<long double(long double)>(f); };
        // RecordProperty reports results under these names, so each name stays unique.
        return std::vector<Range1>{
            {"sin small", d(dm::sin), l(sinl), -kPi / 4, kPi / 4, Spread::Uniform, 0.8},
            {"sin tiny", d(dm::sin), l(sinl), 1e-300, 1e-3, Spread::Log, 0.8},
            {"sin moderate", d(dm::sin), l(sinl), -200.0, 200.0, Spread::Uniform, 0.8},
            {"sin wide", d(dm::sin), l(sinl), 1.0, 1e6, Spread::Log, 0.8},
            {"sin huge", d(dm::sin), l(sinl), 1e6, 1e308, Spread::Log, 0.8},
            {"cos small", d(dm::cos), l(cosl), -kPi / 4, kPi / 4, Spread::Uniform, 0.8},
            {"cos moderate", d(dm::cos), l(cosl), -200.0, 200.0, Spread::Uniform, 0.8},
            {"cos wide", d(dm::cos), l(cosl), -1e6, -1.0, Spread::Log, 0.8},
            {"cos huge", d(dm::cos), l(cosl), 1e6, 1e308, Spread::Log, 0.8},
            {"tan moderate", d(dm::tan), l(tanl), -200.0, 200.0, Spread::Uniform, 0.7},
            {"tan tiny", d(dm::tan), l(tanl), 1e-300, 0.5, Spread::Log, 0.7},
            {"tan huge", d(dm::tan), l(tanl), 1e6, 1e300, Spread::Log, 0.7},
            {"asin", d(dm::asin), l(asinl), -1.0, 1.0, Spread::Uniform, 0.7},
            {"asin near 1", d(dm::asin), l(asinl), 1e-12, 1e-1, Spread::Log, 0.7},
            {"acos", d(dm::acos), l(acosl), -1.0, 1.0, Spread::Uniform, 0.7},
            {"atan", d(dm::atan), l(atanl), -4.0, 4.0, Spread::Uniform, 0.56},
            {"atan wide", d(dm::atan), l(atanl), 1e-300, 1e300, Spread::Log, 0.56},
            {"exp", d(dm::exp), l(expl), -745.0, 709.7, Spread::Uniform, 0.56},
            {"exp small", d(dm::exp), l(expl), -1.0, 1.0, Spread::Uniform, 0.56},
            {"exp subnormal", d(dm::exp), l(expl), -745.1, -708.4, Spread::Uniform, 0.56},
            {"exp2", d(dm::exp2), l(exp2l), -1074.0, 1023.9, Spread::Uniform, 0.56},
            {"exp2 small", d(dm::exp2), l(exp2l), -1.0, 1.0, Spread::Uniform, 0.56},
            {"expm1", d(dm::expm1), l(expm1l), -40.0, 709.0, Spread::Uniform, 0.56},
            {"expm1 small", d(dm::expm1), l(expm1l), -1.0, 1.0, Spread::Uniform, 0.56},
            {"expm1 tiny", d(dm::expm1), l(expm1l), -1e-2, -1e-300, Spread::Log, 0.56},
            {"log", d(dm::log), l(logl), 1e-300, 1e300, Spread::Log, 0.56},
            {"log near 1", d(dm::log), l(logl), 0.9, 1.1, Spread::Uniform, 0.56},
            {"log subnormal", d(dm::log), l(logl), 4.9e-324, 2.2e-308, Spread::Log, 0.56},
            {"log2", d(dm::log2), l(log2l), 1e-300, 1e300, Spread::Log, 0.56},
            {"log2 near 1", d(dm::log2), l(log2l), 0.9, 1.1, Spread::Uniform, 0.56},
            {"log10", d(dm::log10), l(log10l), 1e-300, 1e300, Spread::Log, 0.56},
            {"log10 near 1", d(dm::log10), l(log10l), 0.9, 1.1, Spread::Uniform, 0.56},
            {"log1p", d(dm::log1p), l(log1pl), -0.999, 1e10, Spread::Uniform, 0.56},
            {"log1p small", d(dm::log1p), l(log1pl), 1e-300, 1.0, Spread::Log, 0.56},
            {"log1p negative", d(dm::log1p), l(log1pl), -1e-300, -0.9999, Spread::Log, 0.56},
            {"sinh", d(dm::sinh), l(sinhl), -710.0, 710.0, Spread::Uniform, 0.65},
            {"sinh small", d(dm::sinh), l(sinhl), -2.0, 2.0, Spread::Uniform, 0.65},
            {"sinh tiny", d(dm::sinh), l(sinhl), 1e-300, 0.1, Spread::Log, 0.65},
            {"cosh", d(dm::cosh), l(coshl), -710.0, 710.0, Spread::Uniform, 0.65},
            {"cosh small", d(dm::cosh), l(coshl), -2.0, 2.0, Spread::Uniform, 0.65},
            {"tanh", d(dm::tanh), l(tanhl), -25.0, 25.0, Spread::Uniform, 0.56},
            {"tanh tiny", d(dm::tanh), l(tanhl), -0.5, -1e-300, Spread::Log, 0.56},
            {"cbrt", d(dm::cbrt), l(cbrtl), -1e300, 1e300, Spread::Uniform, 0.56},
            {"cbrt wide", d(dm::cbrt), l(cbrtl), 4.9e-324, 1e308, Spread::Log, 0.56},
        };
    }();
    return ranges;
}

TEST(Dmath, UnaryFunctionsStayWithinTheirUlpBounds) {
    for (const Range1& r : unary_ranges()) {
        // Every range restarts from the same seed, so adding, removing or reordering rows leaves
        // the inputs of every other row unchanged.
        SplitMix64 rng(0xD3A7ULL);
        long double worst = 0.0L;
        double worst_x = 0.0;
        for (int i = 0; i < samples(); ++i) {
            const double x = draw(rng, r.lo, r.hi, r.spread);
            const long double e = ulp_error(r.f(x), r.ref(x));
            // The test is strict, so among equal errors the first input is kept; when every error
            // is 0, worst_x stays 0.0.
            if (e > worst) {
                worst = e;
                worst_x = x;
            }
        }
        // hexfloat prints the worst input exactly, so it can be fed back to the function to
        // reproduce the failure.
        EXPECT_LE(static_cast<double>(worst), r.max_ulp)
            << r.name << " worst at x = " << std::hexfloat << worst_x;
        // The worst error and its input go into the test report; std::to_string prints six fixed
        // decimals, so an input such as 1e-300 shows as 0.000000 there.
        RecordProperty(r.name, std::to_string(static_cast<double>(worst)) + " at " + std::to_string(worst_x));
    }
}

// Like Range1, but with an interval and spread for each argument: x for the first, y for the
// second.
struct Range2 {
    std::string name;
    std::function<double(double, double)> f;
    std::function<long double(long double, long double)> ref;
    double xlo, xhi;
    Spread xs;
    double ylo, yhi;
    Spread ys;
    double max_ulp;
};

TEST(Dmath, BinaryFunctionsStayWithinTheirUlpBounds) {
    auto d = [](double (*f)(double, double)) { return std::function<double(double, double)>(f); };
    auto l = [](long double (*f)(long double, long double)) {
        return std::function<long double(long double, long double)>(f);
    };
    const std::vector<Range2> ranges{
        {"pow", d(dm::pow), l(powl), 1e-3, 1e3, Spread::Log, -100.0, 100.0, Spread::Uniform, 0.56},
        {"pow near 1", d(dm::pow), l(powl), 0.99, 1.01, Spread::Uniform, -6e4, 6e4, Spread::Uniform, 0.56},
        {"pow wide", d(dm::pow), l(powl), 1e-300, 1e300, Spread::Log, -2.4, 2.4, Spread::Uniform, 0.56},
        {"pow small y", d(dm::pow), l(powl), 1e-10, 1e10, Spread::Log, 1e-300, 1e-1, Spread::Log, 0.56},
        {"atan2", d(dm::atan2), l(atan2l), -10.0, 10.0, Spread::Uniform, -10.0, 10.0, Spread::Uniform, 0.56},
        {"atan2 wide", d(dm::atan2), l(atan2l), -1e300, -1e-300, Spread::Log, 1e-300, 1e300, Spread::Log, 0.56},
        {"hypot", d(dm::hypot), l(hypotl), -1e300, 1e300, Spread::Uniform, -1e300, 1e300, Spread::Uniform, 0.56},
        {"hypot wide", d(dm::hypot), l(hypotl), 4.9e-324, 1e308, Spread::Log, 1e-300, 1e300, Spread::Log, 0.56},
    };
    for (const Range2& r : ranges) {
        // A different seed from the unary sweep; x is drawn before y in every sample, so both
        // arguments come from one interleaved stream.
        SplitMix64 rng(0xB17EULL);
        long double worst = 0.0L;
        double wx = 0.0;
        double wy = 0.0;
        for (int i = 0; i < samples(); ++i) {
            const double x = draw(rng, r.xlo, r.xhi, r.xs);
            const double y = draw(rng, r.ylo, r.yhi, r.ys);
            // atan2 takes (y, x): the first range is the first argument.
            const long double e = ulp_error(r.f(x, y), r.ref(x, y));
            if (e > worst) {
                worst = e;
                wx = x;
                wy = y;
            }
        }
        EXPECT_LE(static_cast<double>(worst), r.max_ulp)
            << r.name << " worst at " << std::hexfloat << wx << ", " << wy;
        // Only the error is recorded here; the failure message above carries the inputs.
        RecordProperty(r.name, std::to_string(static_cast<double>(worst)));
    }
}

// Same bits, including the sign of zero and NaN-ness.
bool same(double got, double want) {
    if (std::isnan(want)) return std::isnan(got);
    return std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want);
}

// A labelled call and the exact result it must give; got is a callable so each call runs inside
// the checking loop.
struct Special {
    const char* name;
    std::function<double()> got;
    double want;
};

TEST(Dmath, SpecialValuesFollowTheCLibraryRules) {
    // Exact hexfloat spellings; pio2 and pio4 share pi's significand with a lower exponent, so
    // they are exactly the double nearest pi halved and quartered.
    constexpr double pi = 0x1.921fb54442d18p+1;
    const double pio2 = 0x1.921fb54442d18p+0;
    const double pio4 = 0x1.921fb54442d18p-1;
    // The smallest positive subnormal, 2^-1074. exp2(-1075) is exactly half of it, a tie between 0
    // and tiny, and round-to-even gives 0; pow(-2, -1075) is the same magnitude with a minus sign
    // and gives -0.0.
    constexpr double tiny = 0x1p-1074;
    // Some labels differ from their calls: the "exp(0)" row passes -0.0, checking that negative
    // zero still gives exactly 1, and the "hypot(3, 4)" row passes -4. Rows with an infinity and a
    // NaN expect the infinity for hypot, and pow(1, NaN) and pow(NaN, 0) expect 1.
    const std::vector<Special> cases{
        {"sin(+0)", [] { return dm::sin(0.0); }, 0.0},
        {"sin(-0)", [] { return dm::sin(-0.0); }, -0.0},
        {"sin(inf)", [] { return dm::sin(kInf); }, kNaN},
        {"sin(NaN)", [] { return dm::sin(kNaN); }, kNaN},
        {"cos(-0)", [] { return dm::cos(-0.0); }, 1.0},
        {"cos(-inf)", [] { return dm::cos(-kInf); }, kNaN},
        {"tan(-0)", [] { return dm::tan(-0.0); }, -0.0},
        {"tan(inf)", [] { return dm::tan(kInf); }, kNaN},
        {"asin(-0)", [] { return dm::asin(-0.0); }, -0.0},
        {"asin(1)", [] { return dm::asin(1.0); }, pio2},
        {"asin(-1)", [] { return dm::asin(-1.0); }, -pio2},
        {"asin(1.5)", [] { return dm::asin(1.5); }, kNaN},
        {"acos(1)", [] { return dm::acos(1.0); }, 0.0},
        {"acos(-1)", [] { return dm::acos(-1.0); }, pi},
        {"acos(0)", [] { return dm::acos(0.0); }, pio2},
        {"acos(-2)", [] { return dm::acos(-2.0); }, kNaN},
        {"atan(-0)", [] { return dm::atan(-0.0); }, -0.0},
        {"atan(inf)", [] { return dm::atan(kInf); }, pio2},
        {"atan(-inf)", [] { return dm::atan(-kInf); }, -pio2},
        {"atan2(+0, +0)", [] { return dm::atan2(0.0, 0.0); }, 0.0},
        {"atan2(-0, +0)", [] { return dm::atan2(-0.0, 0.0); }, -0.0},
        {"atan2(+0, -0)", [] { return dm::atan2(0.0, -0.0); }, pi},
        {"atan2(-0, -0)", [] { return dm::atan2(-0.0, -0.0); }, -pi},
        {"atan2(-0, -1)", [] { return dm::atan2(-0.0, -1.0); }, -pi},
        {"atan2(1, 0)", [] { return dm::atan2(1.0, 0.0); }, pio2},
        {"atan2(-1, -0)", [] { return dm::atan2(-1.0, -0.0); }, -pio2},
        {"atan2(1, -inf)", [] { return dm::atan2(1.0, -kInf); }, pi},
        {"atan2(-1, inf)", [] { return dm::atan2(-1.0, kInf); }, -0.0},
        {"atan2(inf, 3)", [] { return dm::atan2(kInf, 3.0); }, pio2},
        {"atan2(inf, inf)", [] { return dm::atan2(kInf, kInf); }, pio4},
        {"atan2(-inf, -inf)", [] { return dm::atan2(-kInf, -kInf); }, -0x1.2d97c7f3321d2p+1},
        {"atan2(NaN, 1)", [] { return dm::atan2(kNaN, 1.0); }, kNaN},
        {"atan2(1, 1)", [] { return dm::atan2(1.0, 1.0); }, pio4},
        {"exp(0)", [] { return dm::exp(-0.0); }, 1.0},
        {"exp(inf)", [] { return dm::exp(kInf); }, kInf},
        {"exp(-inf)", [] { return dm::exp(-kInf); }, 0.0},
        {"exp(710)", [] { return dm::exp(710.0); }, kInf},
        {"exp(-746)", [] { return dm::exp(-746.0); }, 0.0},
        {"exp(-745.13)", [] { return dm::exp(-745.13); }, tiny},
        {"exp(1)", [] { return dm::exp(1.0); }, 0x1.5bf0a8b145769p+1},
        {"exp2(10)", [] { return dm::exp2(10.0); }, 1024.0},
        {"exp2(-1074)", [] { return dm::exp2(-1074.0); }, tiny},
        {"exp2(-1075)", [] { return dm::exp2(-1075.0); }, 0.0},
        {"exp2(1024)", [] { return dm::exp2(1024.0); }, kInf},
        {"exp2(-inf)", [] { return dm::exp2(-kInf); }, 0.0},
        {"exp2(0.5)", [] { return dm::exp2(0.5); }, 0x1.6a09e667f3bcdp+0},
        {"expm1(-0)", [] { return dm::expm1(-0.0); }, -0.0},
        {"expm1(-inf)", [] { return dm::expm1(-kInf); }, -1.0},
        {"expm1(inf)", [] { return dm::expm1(kInf); }, kInf},
        {"expm1(1e-300)", [] { return dm::expm1(1e-300); }, 1e-300},
        {"log(1)", [] { return dm::log(1.0); }, 0.0},
        {"log(+0)", [] { return dm::log(0.0); }, -kInf},
        {"log(-0)", [] { return dm::log(-0.0); }, -kInf},
        {"log(-1)", [] { return dm::log(-1.0); }, kNaN},
        {"log(inf)", [] { return dm::log(kInf); }, kInf},
        {"log(-inf)", [] { return dm::log(-kInf); }, kNaN},
        {"log(e)", [] { return dm::log(0x1.5bf0a8b145769p+1); }, 1.0},
        {"log2(1024)", [] { return dm::log2(1024.0); }, 10.0},
        {"log2(2^-1074)", [] { return dm::log2(tiny); }, -1074.0},
        {"log10(1000)", [] { return dm::log10(1000.0); }, 3.0},
        {"log10(1e-5)", [] { return dm::log10(1e-5); }, -5.0},
        {"log10(0)", [] { return dm::log10(0.0); }, -kInf},
        {"log1p(-0)", [] { return dm::log1p(-0.0); }, -0.0},
        {"log1p(-1)", [] { return dm::log1p(-1.0); }, -kInf},
        {"log1p(-2)", [] { return dm::log1p(-2.0); }, kNaN},
        {"log1p(inf)", [] { return dm::log1p(kInf); }, kInf},
        {"pow(NaN, 0)", [] { return dm::pow(kNaN, 0.0); }, 1.0},
        {"pow(1, NaN)", [] { return dm::pow(1.0, kNaN); }, 1.0},
        {"pow(2, NaN)", [] { return dm::pow(2.0, kNaN); }, kNaN},
        {"pow(-1, inf)", [] { return dm::pow(-1.0, kInf); }, 1.0},
        {"pow(0.5, inf)", [] { return dm::pow(0.5, kInf); }, 0.0},
        {"pow(0.5, -inf)", [] { return dm::pow(0.5, -kInf); }, kInf},
        {"pow(2, -inf)", [] { return dm::pow(2.0, -kInf); }, 0.0},
        {"pow(-0, -3)", [] { return dm::pow(-0.0, -3.0); }, -kInf},
        {"pow(-0, -2)", [] { return dm::pow(-0.0, -2.0); }, kInf},
        {"pow(-0, 3)", [] { return dm::pow(-0.0, 3.0); }, -0.0},
        {"pow(-0, 0.5)", [] { return dm::pow(-0.0, 0.5); }, 0.0},
        {"pow(-inf, 3)", [] { return dm::pow(-kInf, 3.0); }, -kInf},
        {"pow(-inf, -3)", [] { return dm::pow(-kInf, -3.0); }, -0.0},
        {"pow(-inf, 2)", [] { return dm::pow(-kInf, 2.0); }, kInf},
        {"pow(inf, -1)", [] { return dm::pow(kInf, -1.0); }, 0.0},
        {"pow(-2, 0.5)", [] { return dm::pow(-2.0, 0.5); }, kNaN},
        {"pow(-2, 3)", [] { return dm::pow(-2.0, 3.0); }, -8.0},
        {"pow(-2, 1e300)", [] { return dm::pow(-2.0, 1e300); }, kInf},
        {"pow(-2, -1075)", [] { return dm::pow(-2.0, -1075.0); }, -0.0},
        {"pow(-2, -1074)", [] { return dm::pow(-2.0, -1074.0); }, tiny},
        {"pow(2, 1024)", [] { return dm::pow(2.0, 1024.0); }, kInf},
        {"pow(3, 2)", [] { return dm::pow(3.0, 2.0); }, 9.0},
        {"pow(10, -2)", [] { return dm::pow(10.0, -2.0); }, 0.01},
        {"pow(2, 0.5)", [] { return dm::pow(2.0, 0.5); }, 0x1.6a09e667f3bcdp+0},
        {"pow(2^-1074, 0.5)", [] { return dm::pow(tiny, 0.5); }, 0x1p-537},
        {"pow(4, -537)", [] { return dm::pow(4.0, -537.0); }, tiny},
        {"sinh(-0)", [] { return dm::sinh(-0.0); }, -0.0},
        {"sinh(-inf)", [] { return dm::sinh(-kInf); }, -kInf},
        {"sinh(711)", [] { return dm::sinh(711.0); }, kInf},
        {"cosh(-inf)", [] { return dm::cosh(-kInf); }, kInf},
        {"cosh(0)", [] { return dm::cosh(0.0); }, 1.0},
        {"tanh(-0)", [] { return dm::tanh(-0.0); }, -0.0},
        {"tanh(inf)", [] { return dm::tanh(kInf); }, 1.0},
        {"tanh(-inf)", [] { return dm::tanh(-kInf); }, -1.0},
        {"cbrt(-0)", [] { return dm::cbrt(-0.0); }, -0.0},
        {"cbrt(-27)", [] { return dm::cbrt(-27.0); }, -3.0},
        {"cbrt(-inf)", [] { return dm::cbrt(-kInf); }, -kInf},
        {"cbrt(2^-1074)", [] { return dm::cbrt(tiny); }, 0x1p-358},
        {"hypot(3, 4)", [] { return dm::hypot(3.0, -4.0); }, 5.0},
        {"hypot(inf, NaN)", [] { return dm::hypot(kInf, kNaN); }, kInf},
        {"hypot(NaN, -inf)", [] { return dm::hypot(kNaN, -kInf); }, kInf},
        {"hypot(NaN, 1)", [] { return dm::hypot(kNaN, 1.0); }, kNaN},
        {"hypot(1e308, 1e308)", [] { return dm::hypot(1e308, 1e308); }, 0x1.92c80954c51f5p+1023},
        {"hypot(tiny, tiny)", [] { return dm::hypot(tiny, tiny); }, tiny},
    };
    // EXPECT rather than ASSERT, so one run reports every wrong row, not just the first.
    for (const Special& c : cases) {
        const double got = c.got();
        EXPECT_TRUE(same(got, c.want)) << c.name << " gave " << std::hexfloat << got << ", want " << c.want;
    }
}

// sincos must match separate sin and cos calls bit for bit over magnitudes from 1e-3 to 1e12; the
// float overload is checked against the long double reference.
TEST(Dmath, SinAndCosAgreeWithSinCosAndTheFloatOverloads) {
    SplitMix64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Odd i gives negative inputs, so both signs are drawn from the same magnitudes.
        const double x = draw(rng, 1e-3, 1e12, Spread::Log) * (i % 2 ? -1.0 : 1.0);
        double s = 0.0;
        double c = 0.0;
        dm::sincos(x, s, c);
        // ASSERT stops at the first mismatch, since one wrong input is enough to show that sincos
        // and sin differ.
        ASSERT_TRUE(same(s, dm::sin(x))) << x;
        ASSERT_TRUE(same(c, dm::cos(x))) << x;
        // The float overload sees this rounded input, so the reference is taken at xf, not at x.
        const float xf = static_cast<float>(x);
        // The float result is the double one rounded once: within half a float ulp
        // of the exact value, give or take the double's own error.
        const long double ref = sinl(static_cast<long double>(xf));
        const float got = dm::sin(xf);
        // A float has a 24-bit significand, so one float ulp at the reference is 2^(ilogb - 23);
        // the bound is 0.5001 of that plus an absolute 1e-40. Example: ref near 0.7 has ilogb -1,
        // so the bound is about 0.5001 x 2^-24.
        EXPECT_LE(std::fabs(static_cast<long double>(got) - ref),
                  0.5001L * std::ldexp(1.0L, std::ilogb(static_cast<float>(ref)) - 23) + 1e-40L)
            << xf;
    }
}

// The overloads pick their types as the standard library's do.
static_assert(std::is_same_v<decltype(dm::sin(1.0f)), float>);
// An int argument selects the double version, as the standard library's extra overloads do.
static_assert(std::is_same_v<decltype(dm::sin(1)), double>);
static_assert(std::is_same_v<decltype(dm::pow(2.0f, 3.0f)), float>);
// A float mixed with an int or a double makes the call double; only all-float arguments stay
// float.
static_assert(std::is_same_v<decltype(dm::pow(2.0f, 3)), double>);
static_assert(std::is_same_v<decltype(dm::pow(2.0f, 3.0)), double>);
static_assert(std::is_same_v<decltype(dm::atan2(1, 2.0f)), double>);

TEST(Dmath, IntegerAndMixedArgumentsUseTheDoubleVersions) {
    EXPECT_TRUE(same(dm::log(10), dm::log(10.0)));
    // 1.1f widens to double exactly, so the mixed call must equal the double call on that widened
    // value, not compute in float.
    EXPECT_TRUE(same(dm::pow(1.1f, 3), dm::pow(static_cast<double>(1.1f), 3.0)));
    EXPECT_TRUE(same(dm::hypot(3, 4.5f), dm::hypot(3.0, 4.5)));
}

// The complex exp must stay close to std::exp, while polar and abs must equal their formulas in
// the real functions bit for bit.
TEST(Dmath, ComplexHelpersMatchTheirDefinitions) {
    SplitMix64 rng(11);
    for (int i = 0; i < 500; ++i) {
        // Real part in [-20, 20) and imaginary part in [-100, 100), so moduli run from about e^-20
        // to e^20.
        const std::complex<double> z(40.0 * rng.uniform() - 20.0, 200.0 * rng.uniform() - 100.0);
        const std::complex<double> e = dm::exp(z);
        const std::complex<double> want = std::exp(z);
        // The tolerance scales with the modulus, so a component that is small from cancellation is
        // held only to 1e-15 of the whole. Example: real part 10 gives a modulus near 22026 and a
        // tolerance near 2.2e-11.
        EXPECT_NEAR(e.real(), want.real(), 1e-15 * std::abs(want)) << z;
        EXPECT_NEAR(e.imag(), want.imag(), 1e-15 * std::abs(want)) << z;
        const std::complex<double> p = dm::polar(z.real(), z.imag());
        // The real part serves as the radius even when negative, and the expected value is formed
        // with the same single product, so any reordering inside polar would show.
        EXPECT_TRUE(same(p.real(), z.real() * dm::cos(z.imag())));
        EXPECT_TRUE(same(p.imag(), z.real() * dm::sin(z.imag())));
        EXPECT_TRUE(same(dm::abs(z), dm::hypot(z.real(), z.imag())));
    }
}

// Hash of a few thousand outputs per function: any change that moves a bit of
// any result shows up here, and so does a machine that computes differently.
std::uint64_t hash_outputs(const std::function<double(double)>& f, double lo, double hi, Spread spread) {
    // Every pin starts from this one seed; Log-spread pins draw their inputs through dm::log and
    // dm::exp, so a change there moves those inputs as well as the outputs.
    SplitMix64 rng(0x5EEDULL);
    std::uint64_t h = 0;
    for (int i = 0; i < 4000; ++i) {
        const double y = f(draw(rng, lo, hi, spread));
        // Each output is XOR-ed in and the sum finalised before the next, so both the order and
        // every bit of each result, including the sign of zero and NaN payloads, reach the final
        // hash.
        h = corvalune::splitmix_finalise(h ^ std::bit_cast<std::uint64_t>(y));
    }
    return h;
}

TEST(Dmath, OutputBitsArePinned) {
    struct Pin {
        const char* name;
        std::function<double(double)> f;
        double lo, hi;
        Spread spread;
        std::uint64_t want;
    };
    // Lambdas fix the second argument of the two-argument functions: atan2 and pow take 0.37,
    // hypot 1.3, and the "pow y" row varies the exponent with base 1.7.
    const std::vector<Pin> pins{
        {"sin", [](double x) { return dm::sin(x); }, -1e3, 1e3, Spread::Uniform, 0x8263c8f0caa58632ULL},
        {"sin huge", [](double x) { return dm::sin(x); }, 1e6, 1e300, Spread::Log, 0xd083728fe961e3baULL},
        {"cos", [](double x) { return dm::cos(x); }, -1e3, 1e3, Spread::Uniform, 0xb94fa9895d684c63ULL},
        {"tan", [](double x) { return dm::tan(x); }, -1e3, 1e3, Spread::Uniform, 0x8ffe9eb4a1a2ebfbULL},
        {"asin", [](double x) { return dm::asin(x); }, -1.0, 1.0, Spread::Uniform, 0x29918882988346ebULL},
        {"acos", [](double x) { return dm::acos(x); }, -1.0, 1.0, Spread::Uniform, 0xc8a4ff03161881f6ULL},
        {"atan", [](double x) { return dm::atan(x); }, -50.0, 50.0, Spread::Uniform, 0x9cb11552a2962d6bULL},
        {"atan2", [](double x) { return dm::atan2(x, 0.37); }, -5.0, 5.0, Spread::Uniform, 0x442a80b1bb10bb41ULL},
        {"exp", [](double x) { return dm::exp(x); }, -745.0, 709.0, Spread::Uniform, 0xcc5fe69aa21e2adaULL},
        {"exp2", [](double x) { return dm::exp2(x); }, -30.0, 30.0, Spread::Uniform, 0xd9c1acfcf0dd555fULL},
        {"expm1", [](double x) { return dm::expm1(x); }, -2.0, 2.0, Spread::Uniform, 0x2098276fddf24e03ULL},
        {"log", [](double x) { return dm::log(x); }, 1e-300, 1e300, Spread::Log, 0x631550b4107f2e5aULL},
        {"log2", [](double x) { return dm::log2(x); }, 1e-3, 1e3, Spread::Log, 0xeebcc62ed5c78d7ULL},
        {"log10", [](double x) { return dm::log10(x); }, 1e-3, 1e3, Spread::Log, 0xd91dbf09bb2b02c4ULL},
        {"log1p", [](double x) { return dm::log1p(x); }, -0.9, 10.0, Spread::Uniform, 0xa1d76bdadd42161cULL},
        {"pow", [](double x) { return dm::pow(x, 0.37); }, 1e-3, 1e3, Spread::Log, 0x4e3a7f4bfa98a7e0ULL},
        {"pow y", [](double x) { return dm::pow(1.7, x); }, -1000.0, 1000.0, Spread::Uniform, 0x9e9a96b41850c0bdULL},
        {"sinh", [](double x) { return dm::sinh(x); }, -30.0, 30.0, Spread::Uniform, 0x7524bb5f6a6ad585ULL},
        {"cosh", [](double x) { return dm::cosh(x); }, -30.0, 30.0, Spread::Uniform, 0x9b7b0d75b12fd6d0ULL},
        {"tanh", [](double x) { return dm::tanh(x); }, -10.0, 10.0, Spread::Uniform, 0x15024d514331c7e4ULL},
        {"cbrt", [](double x) { return dm::cbrt(x); }, -1e3, 1e3, Spread::Uniform, 0x2f577fa3eb2b4139ULL},
        {"hypot", [](double x) { return dm::hypot(x, 1.3); }, -1e3, 1e3, Spread::Uniform, 0xc82b3332252fd635ULL},
    };
    for (const Pin& p : pins) {
        const std::uint64_t h = hash_outputs(p.f, p.lo, p.hi, p.spread);
        // On a mismatch the new hash is printed in hex; each wanted value holds only for the exact
        // output bits that produced it.
        EXPECT_EQ(h, p.want) << p.name << " hash 0x" << std::hex << h;
    }
}

}  // namespace
