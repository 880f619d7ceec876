/*
 * Pins down the engine's numeric helpers: the SplitMix64 generator and the uniforms and Gaussians
 * it derives, NaN-aware min, max and clamp, saturating float-to-integer conversion, the plain,
 * shortest and fixed-decimal number texts with their parser, denormal flushing, the CPU-feature
 * override and the FFT plans. Every test seeds its own generator with a fixed value, so the inputs
 * are the same on each run and no test depends on another's state. The round-trip test ties the
 * formatters to the parser: whatever format_repr or format_plain writes for a finite double,
 * parse_double must read back as the same value.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fft.hpp"
#include "engine/util/fpmode.hpp"
#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;

namespace {
// A quiet NaN compares unequal to everything, itself included, so results that must be NaN are
// checked with std::isnan below rather than with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// Five draws in a row pin both the seeding and the step of the state, so a change to either shows
// here.
TEST(SplitMix64, MatchesReferenceSequence) {
    // Reference outputs of SplitMix64 seeded with 1234567.
    SplitMix64 s(1234567);
    EXPECT_EQ(s.next(), 6457827717110365317ULL);
    EXPECT_EQ(s.next(), 3203168211198807973ULL);
    EXPECT_EQ(s.next(), 9817491932198370423ULL);
    EXPECT_EQ(s.next(), 4593380528125082431ULL);
    EXPECT_EQ(s.next(), 16408922859458223821ULL);
}

TEST(SplitMix64, UniformAndGaussianDerivations) {
    SplitMix64 a(99), b(99);
    const std::uint64_t raw = a.next();
    // uniform keeps the top 53 bits of one raw draw and divides by 2^53 (9007199254740992), so the
    // result lies in [0, 1) with steps of 2^-53; b's first uniform must equal a's first raw draw
    // scaled that way.
    EXPECT_EQ(b.uniform(), static_cast<double>(raw >> 11) / 9007199254740992.0);

    SplitMix64 g(7), u(7);
    // The grouping fixes the order of the additions, which floating point needs because addition
    // is not associative. Four uniforms sum to 2 on average, and 1.732 × 2 − 3.464 = 0, so the
    // Gaussian is centred on zero.
    const double sum = ((u.uniform() + u.uniform()) + u.uniform()) + u.uniform();
    EXPECT_EQ(g.gaussian(), 1.732 * sum - 3.464);

    // 1 itself is never reached: the largest numerator is 2^53 − 1, which gives 1 − 2^-53.
    SplitMix64 many(42);
    double lo = 1, hi = 0;
    for (int i = 0; i < 10000; ++i) {
        const double x = many.uniform();
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    EXPECT_GE(lo, 0.0);
    EXPECT_LT(hi, 1.0);
}

TEST(Numeric, MinMaxIgnoreNaN) {
    struct Case { double a, b, max, min; };
    // When one side is NaN, both max and min give the other side; −inf is ordered like any other
    // number.
    const Case cases[] = {
        {1, 2, 2, 1}, {2, 1, 2, 1}, {kNaN, 3, 3, 3}, {3, kNaN, 3, 3}, {-kInf, 0, 0, -kInf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(num::max(c.a, c.b), c.max) << c.a << " " << c.b;
        EXPECT_EQ(num::min(c.a, c.b), c.min) << c.a << " " << c.b;
    }
    // NaN comes out only when both sides are NaN; clamp passes a NaN through and does not pin it
    // to a bound.
    EXPECT_TRUE(std::isnan(num::max(kNaN, kNaN)));
    EXPECT_TRUE(std::isnan(num::clamp(kNaN, 0.0, 1.0)));
    EXPECT_EQ(num::clamp(-1.0, 0.0, 1.0), 0.0);
    EXPECT_EQ(num::clamp(2.0, 0.0, 1.0), 1.0);
}

TEST(Numeric, SaturatingConversions) {
    // Unsigned targets take negatives and NaN to 0, and anything past the top to the maximum; in
    // range, the value is truncated toward zero (12.9 → 12, −2.7 → −2).
    EXPECT_EQ(num::saturate<std::uint64_t>(-1.0), 0u);
    EXPECT_EQ(num::saturate<std::uint64_t>(kNaN), 0u);
    EXPECT_EQ(num::saturate<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
    // This literal rounds to exactly 2^64 as a double, one past the largest uint64, so it must
    // saturate; a plain cast of an out-of-range double is undefined behaviour in C++.
    EXPECT_EQ(num::saturate<std::uint64_t>(18446744073709551615.0), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(num::saturate<std::uint64_t>(kInf), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(num::saturate<std::uint64_t>(12.9), 12u);
    EXPECT_EQ(num::saturate<std::uint8_t>(300.0), 255u);
    // 4294967295.5 truncates to exactly the largest uint32 and must not saturate past it.
    EXPECT_EQ(num::saturate<std::uint32_t>(4294967295.5), 4294967295u);
    EXPECT_EQ(num::saturate<std::int32_t>(-1e12), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(num::saturate<std::int32_t>(-2.7), -2);
    // round_saturate rounds halves away from zero (−2.5 → −3, 2.5 → 3), unlike format_fixed below,
    // which rounds ties to even.
    EXPECT_EQ(num::round_saturate<std::int64_t>(-2.5), -3);
    EXPECT_EQ(num::round_saturate<std::uint32_t>(2.5), 3u);
}

TEST(NumberText, Layouts) {
    struct Case { double x; const char* plain; const char* repr; };
    // plain never uses an exponent; repr keeps a point or an exponent so that the text reads back
    // as a floating value (12 → "12.0"), and switches to an exponent for 1e-5 and 1e16 but not for
    // 0.0001 or 9999999999999998. A null plain skips the plain check for that case.
    const Case cases[] = {
        {12.0, "12", "12.0"},
        {0.5, "0.5", "0.5"},
        {-21.99, "-21.99", "-21.99"},
        {0.0, "0", "0.0"},
        {-0.0, "-0", "-0.0"},
        {1e12, "1000000000000", "1000000000000.0"},
        {1e-5, "0.00001", "1e-5"},
        {0.0001, "0.0001", "0.0001"},
        {1e16, "10000000000000000", "1e16"},
        {9999999999999998.0, "9999999999999998", "9999999999999998.0"},
        {2.5e-7, "0.00000025", "2.5e-7"},
        {-1.5e300, nullptr, "-1.5e300"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {kInf, "inf", "inf"},
        {-kInf, "-inf", "-inf"},
        {kNaN, "NaN", "NaN"},
    };
    for (const auto& c : cases) {
        if (c.plain) {
            EXPECT_EQ(num::format_plain(c.x), c.plain);
        }
        EXPECT_EQ(num::format_repr(c.x), c.repr);
    }
    // A float is written with the shortest digits of the float itself, not of its widening to
    // double, which would add many digits.
    EXPECT_EQ(num::format_repr(0.45f), "0.45");
    EXPECT_EQ(num::format_plain(1.1885022f), "1.1885022");
}

TEST(NumberText, FixedDecimals) {
    EXPECT_EQ(num::format_fixed(-14.04, 1), "-14.0");
    // The third argument puts a sign on non-negative results; −0.04 rounds to −0.0 and keeps its
    // minus.
    EXPECT_EQ(num::format_fixed(3.27, 1, true), "+3.3");
    EXPECT_EQ(num::format_fixed(-0.04, 1, true), "-0.0");
    EXPECT_EQ(num::format_fixed(0.0, 1, true), "+0.0");
    EXPECT_EQ(num::format_fixed(0.25, 1), "0.2") << "a tie rounds to even, as the exact binary value is a tie";
    EXPECT_EQ(num::format_fixed(1.005, 2), "1.00") << "1.005 is just under 1.005 in binary";
    EXPECT_EQ(num::format_fixed(2.5, 0), "2");
    // 1e300 is written out in full: 301 digits before the point, the point and two decimals make
    // 304 characters.
    EXPECT_EQ(num::format_fixed(1e300, 2).size(), 304u);
    EXPECT_EQ(num::format_fixed(kInf, 1, true), "+inf");
    EXPECT_EQ(num::format_fixed(-kInf, 2), "-inf");
    EXPECT_EQ(num::format_fixed(kNaN, 1), "NaN");
}

// A sign, a missing integer or fraction part, any case of inf or Infinity, leading zeros, overflow
// to ±inf and underflow to 0 are all accepted.
TEST(NumberText, ParseAccepts) {
    struct Case { const char* text; double value; };
    const Case cases[] = {
        {"1", 1}, {"+1.5", 1.5}, {"-2", -2}, {"1.", 1}, {".5", 0.5}, {"-.25", -0.25},
        {"1e3", 1000}, {"1E-2", 0.01}, {"2.5e+1", 25}, {"inf", kInf}, {"-Infinity", -kInf},
        {"INF", kInf}, {"1e400", kInf}, {"-1e400", -kInf}, {"1e-400", 0}, {"007", 7},
    };
    for (const auto& c : cases) {
        const auto v = num::parse_double(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
    // NaN in any case, with a sign, parses to a NaN.
    for (const char* t : {"nan", "NaN", "+nAn"}) {
        const auto v = num::parse_double(t);
        ASSERT_TRUE(v.has_value()) << t;
        EXPECT_TRUE(std::isnan(*v));
    }
}

TEST(NumberText, ParseRejects) {
    // Refused: empty text, a bare sign or point, an exponent without digits, surrounding spaces,
    // hex, a NaN payload, a partial word, a decimal comma, doubled signs and a suffix.
    for (const char* t : {"", "+", "-", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "1.2.3", "nan(1)", "infinit",
                          "1,5", "--1", "+-1", "abc", "1f"}) {
        EXPECT_FALSE(num::parse_double(t).has_value()) << '"' << t << '"';
    }
}

TEST(NumberText, RoundTripsRandomDoubles) {
    SplitMix64 s(5);
    for (int i = 0; i < 2000; ++i) {
        // Random bit patterns reach subnormals and extremes; infinities and NaNs are skipped since
        // NaN never compares equal to itself.
        const double x = std::bit_cast<double>(s.next());
        if (!std::isfinite(x)) continue;
        EXPECT_EQ(*num::parse_double(num::format_repr(x)), x);
        EXPECT_EQ(*num::parse_double(num::format_plain(x)), x);
    }
}

TEST(FlushDenormals, SetsAndRestores) {
    // 1e-310 is subnormal; volatile keeps the compiler from folding the product, so the multiply
    // runs under whatever floating-point mode is in force.
    volatile double tiny = 1e-310;
    {
        // While guard lives, a subnormal product is flushed to zero; after its scope the former
        // mode is back and the same product is nonzero.
        FlushDenormals guard;
        volatile double r = tiny * 1.0;
        EXPECT_EQ(r, 0.0);
    }
    volatile double r = tiny * 1.0;
    EXPECT_NE(r, 0.0);
}

TEST(Cpu, ForcePlainOverridesDetection) {
    // force_plain(false) at the end returns to detection, so later tests see the real CPU again.
    cpu::force_plain(true);
    EXPECT_FALSE(cpu::use_avx2());
    cpu::force_plain(false);
    EXPECT_EQ(cpu::use_avx2(), cpu::has_avx2());
}

TEST(Fft, RealRoundTripAndKnownBins) {
    // Sizes include 1 and a non-power of two (12). Bin 0 is the plain sum of the inputs, and
    // inverse does not divide by n, hence the / n below.
    for (std::size_t n : {1u, 8u, 12u, 512u, 2048u}) {
        const auto& plan = fft::real(n);
        std::vector<double> x(n), back(n);
        SplitMix64 s(n);
        for (auto& v : x) v = s.uniform() - 0.5;
        std::vector<std::complex<double>> bins(plan.bins());
        plan.forward(x, bins);
        double sum = 0;
        for (double v : x) sum += v;
        EXPECT_NEAR(bins[0].real(), sum, 1e-12);
        plan.inverse(bins, back);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i] / static_cast<double>(n), x[i], 1e-12);
    }
    // A cosine at bin 3 of 64 points lands in bin 3 with magnitude n/2.
    const std::size_t n = 64;
    std::vector<double> c(n);
    // Exactly three periods over 64 points: the cosine splits evenly between bins +3 and −3, so
    // the real transform shows 64 / 2 = 32 in bin 3 and nothing in bin 4.
    for (std::size_t i = 0; i < n; ++i) c[i] = dm::cos(2 * M_PI * 3 * static_cast<double>(i) / n);
    std::vector<std::complex<double>> bins(n / 2 + 1);
    fft::real(n).forward(c, bins);
    EXPECT_NEAR(std::abs(bins[3]), 32.0, 1e-9);
    EXPECT_NEAR(std::abs(bins[4]), 0.0, 1e-9);
}

TEST(Fft, SinglePrecisionAndComplexMatchDouble) {
    const std::size_t n = 256;
    std::vector<float> xf(n);
    std::vector<std::complex<double>> xc(n);
    SplitMix64 s(11);
    for (std::size_t i = 0; i < n; ++i) {
        xf[i] = static_cast<float>(s.uniform() - 0.5);
        // Both transforms get the same values, the float inputs widened, so only precision
        // separates them; 1e-4 covers the single-precision error.
        xc[i] = {xf[i], 0.0};
    }
    std::vector<std::complex<float>> bf(n / 2 + 1);
    fft::real_f(n).forward(xf, bf);
    std::vector<std::complex<double>> bc(n);
    fft::complex(n).forward(xc, bc);
    for (std::size_t k = 0; k <= n / 2; ++k) {
        EXPECT_NEAR(bf[k].real(), bc[k].real(), 1e-4);
        EXPECT_NEAR(bf[k].imag(), bc[k].imag(), 1e-4);
    }
    // In place works for the complex plan.
    fft::complex(n).inverse(bc, bc);
    // The complex inverse is not normalised either, so each value is divided by n.
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(bc[i].real() / n, xc[i].real(), 1e-12);
}
