#include "engine/util/dmath.hpp"

#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/util/dmath_tables.hpp"

// Everything here must round the same way on every machine: the build forbids
// contraction into FMA, and the only library calls are exact ones (fabs,
// floor, copysign) and sqrt, which IEEE rounds correctly. Rounding to an
// integer and scaling by powers of two are done here with plain arithmetic
// and bit patterns, which is also faster than the library's calls. Where one
// rounding would cost accuracy, values are carried as double-doubles (an
// unevaluated sum hi + lo) built from error-free sums and products.

namespace corvalune::dm {
namespace {

using namespace detail;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DD {
    double hi;
    double lo;
};

// a + b exactly, for any a and b.
inline DD two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a + b exactly, when |a| >= |b| (or a is zero).
inline DD fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// a as two halves of 26 bits each (Veltkamp), so their products are exact.
inline DD split(double a) {
    constexpr double kSplitter = 134217729.0;  // 2^27 + 1
    const double t = kSplitter * a;
    const double hi = t - (t - a);
    return {hi, a - hi};
}

// a * b exactly (Dekker), for |a|, |b| below about 2^995.
inline DD two_prod(double a, double b) {
    const double p = a * b;
    const DD as = split(a);
    const DD bs = split(b);
    const double e = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
    return {p, e};
}

// a * a exactly, with one split.
inline DD two_square(double a) {
    const double p = a * a;
    const DD as = split(a);
    const double e = ((as.hi * as.hi - p) + 2.0 * (as.hi * as.lo)) + as.lo * as.lo;
    return {p, e};
}

inline DD dd_add(DD a, DD b) {
    const DD s = two_sum(a.hi, b.hi);
    return fast_two_sum(s.hi, s.lo + a.lo + b.lo);
}

inline DD dd_mul(DD a, DD b) {
    const DD p = two_prod(a.hi, b.hi);
    return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// (ah + al) / (bh + bl) for bh != 0 with one division: q from the reciprocal
// is within two ulps, and the exact remainder fixes it.
inline DD dd_div(double ah, double al, double bh, double bl) {
    const double inv = 1.0 / bh;
    const double q = ah * inv;
    const DD p = two_prod(q, bh);
    return fast_two_sum(q, ((((ah - p.hi) - p.lo) + al) - q * bl) * inv);
}

inline DD neg(DD a) { return {-a.hi, -a.lo}; }

// c[0] + z c[1] + ... + z^(n-1) c[n-1] by Horner's rule, highest term first.
inline double horner(const double* c, std::size_t n, double z) {
    double a = c[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) a = c[i] + z * a;
    return a;
}

template <std::size_t N>
inline double horner(const double (&c)[N], double z) {
    return horner(c, N, z);
}

// v rounded to the nearest integer, ties to even, for |v| < 2^51.
inline double round_int(double v) {
    constexpr double kShift = 0x1.8p52;
    return (v + kShift) - kShift;
}

// 2^e for -1022 <= e <= 1023.
inline double pow2(int e) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

// y 2^e rounded once, for y normal and |e| <= 2000.
inline double scale(double y, int e) {
    if (e > 1023) return y * pow2(1023) * pow2(e - 1023);
    if (e < -1022) return y * pow2(e + 1022) * pow2(-1022);
    return y * pow2(e);
}

// floor(log2 a) for finite a > 0, subnormals included.
inline int exponent_of(double a) {
    const auto bits = std::bit_cast<std::uint64_t>(a);
    const int biased = static_cast<int>(bits >> 52);
    if (biased == 0) return exponent_of(a * 0x1p54) - 54;
    return biased - 1023;
}

// ---------------------------------------------------------------------------
// exp

// exp(x) = 2^e (hi + lo).
struct Scaled {
    int e;
    double hi;
    double lo;
};

// exp(r) - 1 - r for |r| <= ln2/128 + a little: the Taylor series to r^7,
// whose remainder is below 2^-75.
inline double expm1_tail(double r) {
    constexpr double c2 = 1.0 / 2;
    constexpr double c3 = 1.0 / 6;
    constexpr double c4 = 1.0 / 24;
    constexpr double c5 = 1.0 / 120;
    constexpr double c6 = 1.0 / 720;
    constexpr double c7 = 1.0 / 5040;
    return r * r * (c2 + r * (c3 + r * (c4 + r * (c5 + r * (c6 + r * c7)))));
}

// 2^(k/64) exp(rh + rl) for |r| <= ln2/128 + a little, with 2^(j/64) from
// the table. With precise set, the result carries about 2^-68 relative
// accuracy in hi + lo; without it, hi alone is within a little over half an
// ulp.
template <bool Precise>
inline Scaled exp_reduced(std::int64_t k, double rh, double rl) {
    const int j = static_cast<int>(k & 63);
    const int e = static_cast<int>(k >> 6);  // floor(k / 64)
    const double th = kExp2Table[2 * j];
    const double tl = kExp2Table[2 * j + 1];
    const double plo = rl + expm1_tail(rh);
    if constexpr (Precise) {
        const DD p = two_prod(th, rh);
        const DD s = two_sum(th, p.hi);
        const double lo = s.lo + (p.lo + th * plo + tl + tl * (rh + plo));
        const DD res = fast_two_sum(s.hi, lo);
        return {e, res.hi, res.lo};
    } else {
        const double p = rh + plo;
        const double lo = tl + th * p + tl * p;
        const DD res = fast_two_sum(th, lo);
        return {e, res.hi, res.lo};
    }
}

// exp(xh + xl) for |xh| up to about 1400 (|k| < 2^17): x = k ln2/64 + r.
template <bool Precise>
inline Scaled exp_kernel(double xh, double xl) {
    const double kd = round_int(xh * kExpInvStep);
    const double t = xh - kd * kExpC1;                        // exact
    const DD a = two_sum(t, -(kd * kExpC2));                  // kd * kExpC2 exact
    const DD r = two_sum(a.hi, (a.lo - kd * kExpC3) + xl);
    return exp_reduced<Precise>(static_cast<std::int64_t>(kd), r.hi, r.lo);
}

// 2^e (hi + lo), rounded once also when the result is subnormal: rounding
// hi + lo to 53 bits first and then to the subnormal spacing could land a
// quarter ulp further off.
inline double scaled_result(const Scaled& s) {
    if (s.e > -1022) return scale(s.hi + s.lo, s.e);
    double t = scale(s.hi, s.e);  // rounded to the subnormal spacing
    const double d = (s.hi - scale(t, -s.e)) + s.lo;
    const double half = pow2(-1075 - s.e);  // half the spacing, scaled
    if (d > half) t += 0x1p-1074;
    if (d < -half) t -= 0x1p-1074;
    return t;
}

// ln(DBL_MAX) rounded down, and the point below which exp rounds to zero.
constexpr double kExpOverflow = 0x1.62e42fefa39efp+9;
constexpr double kExpUnderflow = -0x1.74910d52d3052p+9;

// expm1 as a double-double for 0 <= x <= 45.
inline DD expm1_dd(double x) {
    if (x < 0x1p-10) {
        // Taylor to x^7: the remainder is below 2^-70 relative.
        return fast_two_sum(x, expm1_tail(x));
    }
    // Beyond 0.35, e^x - 1 keeps at least 0.29 of e^x and the plain kernel's
    // 2^-60 is enough; nearer 0 the cancellation needs the precise one.
    const Scaled s = x > 0.35 ? exp_kernel<false>(x, 0.0) : exp_kernel<true>(x, 0.0);
    const double hi = scale(s.hi, s.e);
    const double lo = scale(s.lo, s.e);
    const DD a = two_sum(hi, -1.0);
    return fast_two_sum(a.hi, a.lo + lo);
}

// ---------------------------------------------------------------------------
// log

// ln x for finite x > 0 as a double-double. x = 2^e m, m in [1, 2); the top
// seven bits of m choose c near 1/m; ln x = e ln2 - ln c + ln(1 + r) with
// r = m c - 1 exactly in two parts, |r| <= 2^-7. With precise set, r^2/2 is
// carried exactly and the sum holds about 2^-70 relative accuracy.
template <bool Precise>
inline DD log_dd(double x) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    int e = 0;
    if (bits < 0x0010000000000000ULL) {  // subnormal: scale into the normals
        bits = std::bit_cast<std::uint64_t>(x * 0x1p54);
        e = -54;
    }
    e += static_cast<int>(bits >> 52) - 1023;
    const int i = static_cast<int>((bits >> 45) & 127);
    const double m = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFULL) | 0x3FF0000000000000ULL);
    const double c = kLogTable[3 * i];
    const double lh = kLogTable[3 * i + 1];
    const double ll = kLogTable[3 * i + 2];
    // m c exactly: c has 26 bits, so the halves of m times c are exact.
    const double ph = m * c;
    const DD ms = split(m);
    const double rl = (ms.hi * c - ph) + ms.lo * c;
    const double rh = ph - 1.0;  // exact: ph is within 2^-7 of 1
    // ln(1 + r) - r + r^2/2 for |r| <= 2^-7: Taylor to r^9, remainder < 2^-66 |r|.
    constexpr double c3 = 1.0 / 3;
    constexpr double c4 = 1.0 / 4;
    constexpr double c5 = 1.0 / 5;
    constexpr double c6 = 1.0 / 6;
    constexpr double c7 = 1.0 / 7;
    constexpr double c8 = 1.0 / 8;
    constexpr double c9 = 1.0 / 9;
    const double tail =
        rh * rh * rh * (c3 - rh * (c4 - rh * (c5 - rh * (c6 - rh * (c7 - rh * (c8 - rh * c9))))));
    const double ed = static_cast<double>(e);
    // Each partial sum is at least as large as the next term (or zero): the
    // table entry never exceeds e ln 2 when e != 0, and only the buckets at 1,
    // where the sum so far is exactly zero, meet an r larger than it.
    const DD s1 = fast_two_sum(ed * kLn2Hi, lh);  // ed * kLn2Hi exact
    const DD s2 = fast_two_sum(s1.hi, rh);
    double hsq_hi;
    double hsq_lo;
    if constexpr (Precise) {
        const DD sq = two_square(rh);
        hsq_hi = 0.5 * sq.hi;
        hsq_lo = 0.5 * sq.lo;
    } else {
        hsq_hi = 0.5 * (rh * rh);
        hsq_lo = 0.0;
    }
    const DD s3 = fast_two_sum(s2.hi, -hsq_hi);
    const double lo = (s1.lo + s2.lo + s3.lo) +
                      ((ed * kLn2Lo + ll) + rl * (1.0 - rh * (1.0 - rh)) + (tail - hsq_lo));
    return fast_two_sum(s3.hi, lo);
}

// The logarithm's special cases: NaN for negative or NaN x, -inf for zero,
// +inf for +inf. False when x is an ordinary positive number.
inline bool log_special(double x, double& out) {
    if (x > 0.0 && x < kInf) return false;
    if (x == 0.0) {
        out = -kInf;
    } else if (x > 0.0) {
        out = x;
    } else {
        out = x != x ? x : kNaN;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Trigonometric argument reduction: x = n pi/2 + r, |r| <= pi/4 (a hair more).

struct Reduced {
    int n;  // quadrant, 0..3
    double rh;
    double rl;
};

// Exact reduction for any finite |x| >= 1/2 (Payne and Hanek): the fraction
// of x 2/pi is taken from an integer product with the bits of 2/pi, keeping
// 126 fraction bits, so even the doubles closest to a multiple of pi/2
// (about 2^-61 away) keep over 60 significant bits.
Reduced reduce_large(double x) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const std::uint64_t mant = (bits & 0x000FFFFFFFFFFFFFULL) | 0x0010000000000000ULL;
    const int ex = biased - 1075;  // |x| = mant 2^ex
    // Words of 2/pi before k0 only add multiples of 4 to x 2/pi.
    const int k0 = ex - 2 >= 0 ? (ex - 2) / 64 : 0;
    const int sh = ex - 64 * (k0 + 1);
    std::uint64_t p[5];
    unsigned __int128 carry = 0;
    for (int idx = 0; idx < 4; ++idx) {
        const unsigned __int128 t =
            static_cast<unsigned __int128>(mant) * kTwoOverPiBits[k0 + 3 - idx] + carry;
        p[idx] = static_cast<std::uint64_t>(t);
        carry = t >> 64;
    }
    p[4] = static_cast<std::uint64_t>(carry);
    // |x| 2/pi = P 2^(sh - 192); take the 128 bits of P 2^(sh - 192) 2^126
    // modulo 2^128: 2 bits of quadrant, 126 of fraction.
    const int off = 66 - sh;  // 65..183
    const int wi = off / 64;
    const int b = off % 64;
    auto word = [&p](int w) { return w < 5 ? p[w] : std::uint64_t{0}; };
    std::uint64_t lo64;
    std::uint64_t hi64;
    if (b == 0) {
        lo64 = word(wi);
        hi64 = word(wi + 1);
    } else {
        lo64 = (word(wi) >> b) | (word(wi + 1) << (64 - b));
        hi64 = (word(wi + 1) >> b) | (word(wi + 2) << (64 - b));
    }
    int q = static_cast<int>(hi64 >> 62);
    const unsigned __int128 frac =
        ((static_cast<unsigned __int128>(hi64 & 0x3FFFFFFFFFFFFFFFULL)) << 64) | lo64;
    __int128 f = static_cast<__int128>(frac);
    if (frac >> 125) {  // fraction >= 1/2: round to the next quadrant
        q += 1;
        f -= static_cast<__int128>(1) << 126;
    }
    const double fh = static_cast<double>(f);
    const double fl = static_cast<double>(f - static_cast<__int128>(fh));
    const double sh126 = fh * 0x1p-126;
    const double sl126 = fl * 0x1p-126;
    const DD pr = two_prod(sh126, kPio2H);
    DD r = fast_two_sum(pr.hi, pr.lo + (sh126 * kPio2L + sl126 * kPio2H));
    int n = q & 3;
    if (x < 0.0) {
        n = (4 - n) & 3;
        r = neg(r);
    }
    return {n, r.hi, r.lo};
}

// Cody and Waite with pi/2 in three parts for moderate |x|, the exact
// reduction beyond or when the remainder comes out too small to trust.
inline Reduced reduce(double x) {
    if (std::fabs(x) < 1.5e6) {
        const double kd = round_int(x * kTwoOverPi);
        const double t = x - kd * kPio2P1;                // exact
        const DD a = two_sum(t, -(kd * kPio2P2));         // kd * kPio2P2 exact
        const DD r = fast_two_sum(a.hi, a.lo - kd * kPio2P3);
        if (std::fabs(r.hi) > 0x1p-28) {
            return {static_cast<int>(static_cast<std::int64_t>(kd) & 3), r.hi, r.lo};
        }
    }
    return reduce_large(x);
}

constexpr double kPio4 = 0x1.921fb54442d18p-1;  // pi/4 rounded down

// sin(rh + rl) for |r| <= pi/4, as hi + lo.
inline DD sin_kernel(double rh, double rl) {
    const double z = rh * rh;
    const double tail = rh * z * horner(kSinPoly, z) + rl * (1.0 - 0.5 * z);
    return fast_two_sum(rh, tail);
}

// sin(rh + rl) for |r| <= pi/4 to about 2^-60 in hi + lo, for tan, whose
// quotient would otherwise double the kernel's error: r^3 and its product
// with the leading coefficient are formed exactly.
inline DD sin_kernel_precise(double rh, double rl) {
    const DD z = two_square(rh);
    DD r3 = two_prod(rh, z.hi);
    r3.lo += rh * z.lo;
    const DD p = two_prod(r3.hi, kSinPoly[0]);
    const double rest = r3.hi * z.hi * horner(kSinPoly + 1, 6, z.hi);
    const DD s = fast_two_sum(rh, p.hi);
    return fast_two_sum(s.hi, s.lo + ((p.lo + r3.lo * kSinPoly[0]) + (rest + rl * (1.0 - 0.5 * z.hi))));
}

// cos(rh + rl) for |r| <= pi/4, as hi + lo: 1 - r^2/2 is formed exactly.
inline DD cos_kernel(double rh, double rl) {
    const DD z = two_square(rh);
    const DD w = fast_two_sum(1.0, -0.5 * z.hi);
    const double tail = (w.lo - 0.5 * z.lo) + (z.hi * z.hi * horner(kCosPoly, z.hi) - rh * rl);
    return fast_two_sum(w.hi, tail);
}

// sin (which = 0) or cos (which = 1) of the reduced argument.
inline DD trig_reduced(const Reduced& red, int which) {
    const int n = (red.n + which) & 3;
    DD v = (n & 1) ? cos_kernel(red.rh, red.rl) : sin_kernel(red.rh, red.rl);
    if (n & 2) v = neg(v);
    return v;
}

// ---------------------------------------------------------------------------
// atan

// atan(zh + zl) for 0 <= z <= 1 as a double-double: with c = i/32 nearest
// z and h = z - c (exact), atan z = atan c + d h + a_2 h^2 + ... + a_10 h^10,
// d = 1/(1 + c^2), from the Taylor table; the remainder is below 2^-66 and
// zl enters through the derivative d.
inline DD atan_small(double zh, double zl) {
    const int i = static_cast<int>(zh * 32.0 + 0.5);
    const double* t = kAtanTable + 13 * i;
    const double h = zh - static_cast<double>(i) * (1.0 / 32);
    // From c = 1/4 on, d h is under 1/16 of the result and its rounding
    // costs under 0.03 ulp; below, it is formed exactly.
    const DD p = i >= 8 ? DD{h * t[2], 0.0} : two_prod(h, t[2]);
    const double poly = h * h * horner(t + 4, 9, h);
    const DD s = fast_two_sum(t[0], p.hi);  // |d h| <= 1/64 <= atan c, or c = 0
    return fast_two_sum(s.hi, s.lo + ((t[1] + p.lo) + (h * t[3] + zl * t[2]) + poly));
}

// pi/2 - a.
inline DD pio2_minus(DD a) {
    const DD f = two_sum(kPio2H, -a.hi);
    return fast_two_sum(f.hi, f.lo + (kPio2L - a.lo));
}

// pi - a.
inline DD pi_minus(DD a) {
    const DD f = two_sum(kPiH, -a.hi);
    return fast_two_sum(f.hi, f.lo + (kPiL - a.lo));
}

// The angle of (num, den) for num, den >= 0 as parts, not both zero:
// atan(num/den) from the smaller ratio.
inline DD angle_of(double nh, double nl, double dh, double dl) {
    if (nh <= dh) {
        const DD q = dd_div(nh, nl, dh, dl);
        return atan_small(q.hi, q.lo);
    }
    const DD q = dd_div(dh, dl, nh, nl);
    return pio2_minus(atan_small(q.hi, q.lo));
}

// asin s - s for |s| <= 1/2, as s^3 A(s^2).
inline double asin_tail(double s) {
    const double z = s * s;
    return s * z * horner(kAsinPoly, z);
}

// For 1/2 < a <= 1: s = sqrt((1 - a)/2) <= 1/2 and asin s in two parts, so
// that asin a = pi/2 - 2 asin s and acos a = 2 asin s keep their accuracy.
// The low part of s enters through asin'(s) ~ 1 + s^2/2.
inline DD half_angle_asin(double a) {
    const double t = 0.5 * (1.0 - a);  // exact
    const double sh = std::sqrt(t);
    const DD q = two_square(sh);
    const double sl = ((t - q.hi) - q.lo) / (2.0 * sh);
    return {sh, sl * (1.0 + 0.5 * t) + asin_tail(sh)};
}

}  // namespace

// ---------------------------------------------------------------------------

double exp(double x) {
    if (!(std::fabs(x) < 708.0)) {
        if (x != x) return x;
        if (x > kExpOverflow) return kInf;
        if (x < kExpUnderflow) return 0.0;
    }
    if (std::fabs(x) < 0x1p-54) return 1.0 + x;
    return scaled_result(exp_kernel<false>(x, 0.0));
}

double exp2(double x) {
    if (!(std::fabs(x) < 1020.0)) {
        if (x != x) return x;
        if (x >= 1024.0) return kInf;
        if (x < -1075.0) return 0.0;
    }
    // x = k/64 + f exactly, |f| <= 1/128; 2^f = exp(f ln 2).
    const double kd = round_int(x * 64.0);
    const double f = x - kd * (1.0 / 64);
    // f ln 2 <= 2^-7.5 rounds with an error below 2^-60, far under an ulp of
    // the result.
    return scaled_result(exp_reduced<false>(static_cast<std::int64_t>(kd), f * kLn2H, f * kLn2L));
}

double expm1(double x) {
    if (!(std::fabs(x) < 700.0)) {
        if (x != x) return x;
        if (x > kExpOverflow) return kInf;
        if (x < 0.0) return -1.0;
    }
    if (std::fabs(x) < 0x1p-54) return x;
    if (std::fabs(x) < 0x1p-10) return x + expm1_tail(x);
    if (x < -40.0) return -1.0;
    // Beyond |x| = 0.35, e^x - 1 keeps at least 0.29 of e^x and the plain
    // kernel's 2^-60 is enough; nearer 0 the cancellation needs the precise one.
    const Scaled s = std::fabs(x) > 0.35 ? exp_kernel<false>(x, 0.0) : exp_kernel<true>(x, 0.0);
    if (s.e > 60) return scaled_result(s);
    const double hi = scale(s.hi, s.e);
    const double lo = scale(s.lo, s.e);
    const DD a = two_sum(hi, -1.0);
    return a.hi + (a.lo + lo);
}

double log(double x) {
    double out;
    if (log_special(x, out)) return out;
    return log_dd<false>(x).hi;
}

double log2(double x) {
    double out;
    if (log_special(x, out)) return out;
    return dd_mul(log_dd<false>(x), {kInvLn2H, kInvLn2L}).hi;
}

double log10(double x) {
    double out;
    if (log_special(x, out)) return out;
    return dd_mul(log_dd<false>(x), {kInvLn10H, kInvLn10L}).hi;
}

double log1p(double x) {
    if (!(x > -1.0 && x < kInf)) {
        if (x == -1.0) return -kInf;
        if (x == kInf || x != x) return x;
        return kNaN;
    }
    if (std::fabs(x) < 0x1p-54) return x;
    if (std::fabs(x) < 0x1p-10) {
        // Taylor to x^7: the remainder is below 2^-60 |x|.
        const double tail =
            x * x * x * (1.0 / 3 - x * (1.0 / 4 - x * (1.0 / 5 - x * (1.0 / 6 - x * (1.0 / 7)))));
        return x + (tail - 0.5 * (x * x));
    }
    // 1 + x = u + v exactly; ln(u + v) = ln u + v/u to far below an ulp.
    const DD u = two_sum(1.0, x);
    const DD l = log_dd<false>(u.hi);
    const DD s = two_sum(l.hi, u.lo / u.hi);
    return s.hi + (s.lo + l.lo);
}

namespace {

// sign |x|^y for finite x != 0 and |y| <= 2^64, as e^(y ln|x|) with ln|x| to
// about 2^-70 so that even a result near the overflow point keeps its ulp.
inline double pow_finite(double ax, double y, double sign) {
    const DD l = log_dd<true>(ax);
    const DD z = two_prod(y, l.hi);
    const double zl = z.lo + y * l.lo;
    if (z.hi > 710.0) return sign * kInf;
    if (z.hi < -746.0) return sign * 0.0;
    return sign * scaled_result(exp_kernel<false>(z.hi, zl));
}

}  // namespace

double pow(double x, double y) {
    // The common case first: also x = 1 and y = 0 come out exactly 1 here.
    if (x > 0.0 && x < kInf && std::fabs(y) <= 0x1p64) return pow_finite(x, y, 1.0);
    if (y == 0.0 || x == 1.0) return 1.0;
    if (x != x || y != y) return x + y;
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    // 0: y is not an integer; 1: an odd integer; 2: an even integer.
    int yint = 0;
    if (ay >= 0x1p53) {
        yint = 2;
    } else if (ay >= 1.0) {
        // The bits below the binary point, and the units bit.
        const auto bits = std::bit_cast<std::uint64_t>(ay);
        const int frac_bits = 1075 - static_cast<int>(bits >> 52);  // 1..52
        const std::uint64_t mant = (bits & 0x000FFFFFFFFFFFFFULL) | 0x0010000000000000ULL;
        if ((mant & ((std::uint64_t{1} << frac_bits) - 1)) == 0) {
            yint = ((mant >> frac_bits) & 1) ? 1 : 2;
        }
    }
    if (ay == kInf) {
        if (ax == 1.0) return 1.0;
        return (ax > 1.0) == (y > 0.0) ? kInf : 0.0;
    }
    if (ax == 0.0) {
        if (y < 0.0) return yint == 1 ? std::copysign(kInf, x) : kInf;
        return yint == 1 ? x : 0.0;
    }
    if (ax == kInf) {
        const bool odd_negative = x < 0.0 && yint == 1;
        if (y > 0.0) return odd_negative ? -kInf : kInf;
        return odd_negative ? -0.0 : 0.0;
    }
    double sign = 1.0;
    if (x < 0.0) {
        if (yint == 0) return kNaN;
        if (yint == 1) sign = -1.0;
    }
    if (ay > 0x1p64) {
        // |y ln x| is far beyond the range of exp unless |x| is 1.
        if (ax == 1.0) return 1.0;
        return (ax > 1.0) == (y > 0.0) ? kInf : 0.0;
    }
    return pow_finite(ax, y, sign);
}

// ---------------------------------------------------------------------------

double sin(double x) {
    const double ax = std::fabs(x);
    if (!(ax < kInf)) return x - x;  // NaN for NaN and the infinities
    if (ax < 0x1p-26) return x;
    if (ax <= kPio4) return sin_kernel(x, 0.0).hi;
    return trig_reduced(reduce(x), 0).hi;
}

double cos(double x) {
    const double ax = std::fabs(x);
    if (!(ax < kInf)) return x - x;
    if (ax < 0x1p-27) return 1.0;
    if (ax <= kPio4) return cos_kernel(x, 0.0).hi;
    return trig_reduced(reduce(x), 1).hi;
}

void sincos(double x, double& s, double& c) {
    const double ax = std::fabs(x);
    if (!(ax < kInf)) {
        s = x - x;
        c = x - x;
        return;
    }
    if (ax <= kPio4) {
        s = ax < 0x1p-26 ? x : sin_kernel(x, 0.0).hi;
        c = ax < 0x1p-27 ? 1.0 : cos_kernel(x, 0.0).hi;
        return;
    }
    const Reduced red = reduce(x);
    s = trig_reduced(red, 0).hi;
    c = trig_reduced(red, 1).hi;
}

double tan(double x) {
    const double ax = std::fabs(x);
    if (!(ax < kInf)) return x - x;
    if (ax < 0x1p-27) return x;
    Reduced red{0, x, 0.0};
    if (ax > kPio4) red = reduce(x);
    const DD s = sin_kernel_precise(red.rh, red.rl);
    const DD c = cos_kernel(red.rh, red.rl);
    return (red.n & 1) ? -dd_div(c.hi, c.lo, s.hi, s.lo).hi : dd_div(s.hi, s.lo, c.hi, c.lo).hi;
}

double atan(double x) {
    const double ax = std::fabs(x);
    if (x != x) return x;
    if (ax < 0x1p-27) return x;
    if (ax > 0x1p60) return std::copysign(kPio2H, x);
    if (ax <= 1.0) return std::copysign(atan_small(ax, 0.0).hi, x);
    // atan x = pi/2 - atan(1/x), 1/x in two parts.
    const double q = 1.0 / ax;
    const DD p = two_prod(q, ax);
    const double ql = q * ((1.0 - p.hi) - p.lo);
    return std::copysign(pio2_minus(atan_small(q, ql)).hi, x);
}

double atan2(double y, double x) {
    if (x != x || y != y) return x + y;
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    double angle;  // for y >= 0; the sign of y is applied last
    if (ay == 0.0) {
        angle = std::signbit(x) ? kPiH : 0.0;
    } else if (ax == 0.0) {
        angle = kPio2H;
    } else if (ax == kInf) {
        if (ay == kInf) {
            angle = x > 0.0 ? 0.5 * kPio2H : pi_minus({0.5 * kPio2H, 0.5 * kPio2L}).hi;
        } else {
            angle = x > 0.0 ? 0.0 : kPiH;
        }
    } else if (ay == kInf) {
        angle = kPio2H;
    } else {
        const int ex = exponent_of(ax);
        const int ey = exponent_of(ay);
        if (ey - ex > 60) {
            angle = kPio2H;
        } else if (ex - ey > 60) {
            angle = x > 0.0 ? ay / ax : kPiH;
        } else {
            double sx = ax;
            double sy = ay;
            if (ex < -900 || ex > 900) {  // keep the exact products in range
                sx = scale(ax, -ex);
                sy = scale(ay, -ex);
            }
            DD a = angle_of(sy, 0.0, sx, 0.0);
            if (x < 0.0) a = pi_minus(a);
            angle = a.hi;
        }
    }
    return std::signbit(y) ? -angle : angle;
}

double asin(double x) {
    const double ax = std::fabs(x);
    if (x != x) return x;
    if (ax > 1.0) return kNaN;
    if (ax < 0x1p-27) return x;
    if (ax <= 0.5) return x + asin_tail(x);
    if (ax == 1.0) return std::copysign(kPio2H, x);
    const DD h = half_angle_asin(ax);  // asin |x| = pi/2 - 2 asin s
    const DD d = two_sum(kPio2H, -2.0 * h.hi);
    return std::copysign(d.hi + (d.lo + (kPio2L - 2.0 * h.lo)), x);
}

double acos(double x) {
    const double ax = std::fabs(x);
    if (x != x) return x;
    if (ax > 1.0) return kNaN;
    if (ax <= 0.5) {  // pi/2 - asin x
        const DD d = two_sum(kPio2H, -x);
        return d.hi + (d.lo + (kPio2L - asin_tail(x)));
    }
    if (x == 1.0) return 0.0;
    if (x == -1.0) return kPiH;
    const DD h = half_angle_asin(ax);
    if (x > 0.0) return 2.0 * (h.hi + h.lo);  // acos x = 2 asin s
    const DD d = two_sum(kPiH, -2.0 * h.hi);  // acos x = pi - 2 asin s
    return d.hi + (d.lo + (kPiL - 2.0 * h.lo));
}

// ---------------------------------------------------------------------------

// e^a as an unscaled double-double for 0 <= a < 22, and 1/e^a in two parts.
struct ExpPair {
    DD e;
    DD inv;
};

inline ExpPair exp_pair(double a) {
    const Scaled s = exp_kernel<false>(a, 0.0);
    const DD e{scale(s.hi, s.e), scale(s.lo, s.e)};
    const double q = 1.0 / e.hi;
    if (a >= 1.0) return {e, {q, 0.0}};  // e^-a <= e^a / 7: its rounding is lost
    const DD p = two_prod(q, e.hi);
    return {e, {q, q * (((1.0 - p.hi) - p.lo) - q * e.lo)}};
}

double sinh(double x) {
    const double ax = std::fabs(x);
    if (!(ax < kInf)) return x;
    if (ax < 0x1p-28) return x;
    if (ax <= 0.25) {
        const double z = x * x;
        return x + x * z * horner(kSinhPoly, z);
    }
    double r;
    if (ax < 22.0) {
        // (e^a - e^-a) / 2 with both parts carried: e^-a <= 0.61 e^a here,
        // so at most two bits cancel against about 60 carried.
        const ExpPair p = exp_pair(ax);
        const DD d = two_sum(p.e.hi, -p.inv.hi);
        r = 0.5 * (d.hi + (d.lo + (p.e.lo - p.inv.lo)));
    } else if (ax < 711.0) {
        const Scaled s = exp_kernel<false>(ax, 0.0);
        r = scale(s.hi + s.lo, s.e - 1);
    } else {
        r = kInf;
    }
    return std::copysign(r, x);
}

double cosh(double x) {
    const double ax = std::fabs(x);
    if (!(ax < kInf)) return ax;
    if (ax < 0x1p-27) return 1.0;
    if (ax < 22.0) {
        const ExpPair p = exp_pair(ax);
        const DD d = two_sum(p.e.hi, p.inv.hi);
        return 0.5 * (d.hi + (d.lo + (p.e.lo + p.inv.lo)));
    }
    if (ax < 711.0) {
        const Scaled s = exp_kernel<false>(ax, 0.0);
        return scale(s.hi + s.lo, s.e - 1);
    }
    return kInf;
}

double tanh(double x) {
    const double ax = std::fabs(x);
    if (x != x) return x;
    if (ax < 0x1p-28) return x;
    if (ax > 22.0) return std::copysign(1.0, x);
    // tanh a = expm1(2a) / (expm1(2a) + 2).
    const DD e = expm1_dd(2.0 * ax);
    const DD d = dd_add(e, {2.0, 0.0});
    const DD t = dd_div(e.hi, e.lo, d.hi, d.lo);
    return std::copysign(t.hi, x);
}

double cbrt(double x) {
    if (x == 0.0 || !(std::fabs(x) < kInf)) return x + x;
    double ax = std::fabs(x);
    int e = 1;
    if (ax < 0x1p-1022) {
        ax *= 0x1p54;
        e -= 54;
    }
    // |x| = f 2^e with f in [1/2, 1); e = 3q + s; g = f 2^s in [1/2, 4).
    const auto bits = std::bit_cast<std::uint64_t>(ax);
    e += static_cast<int>(bits >> 52) - 1023;
    const double f = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFULL) | 0x3FE0000000000000ULL);
    const int q = (e >= 0 ? e : e - 2) / 3;  // floor(e / 3)
    const double g = f * pow2(e - 3 * q);
    // Newton for y = g^(-1/3), which needs no division; each step squares the
    // error, from under 1.5% to about 1e-13.
    double y = horner(kCbrtGuess, g);
    for (int i = 0; i < 3; ++i) y += y * (1.0 - g * (y * y * y)) * (1.0 / 3);
    // c = g y^2 ~ cbrt g; one more step on c with the residual g - c^3 exact
    // and 1/(3 c^2) ~ y^2 / 3.
    double c = g * (y * y);
    const DD c2 = two_square(c);
    const DD c3 = two_prod(c, c2.hi);
    const double resid = ((g - c3.hi) - c3.lo) - c * c2.lo;
    c += resid * (y * y * (1.0 / 3));
    return std::copysign(scale(c, q), x);
}

double hypot(double x, double y) {
    double a = std::fabs(x);
    double b = std::fabs(y);
    if (a == kInf || b == kInf) return kInf;
    if (a != a || b != b) return a + b;
    if (a < b) {
        const double t = a;
        a = b;
        b = t;
    }
    if (b == 0.0) return a;
    const int ea = exponent_of(a);
    if (ea - exponent_of(b) > 60) return a;
    // Scale a into [1, 2) when the squares could overflow or lose bits.
    const bool scaled = ea < -450 || ea > 450;
    const double sa = scaled ? scale(a, -ea) : a;
    const double sb = scaled ? scale(b, -ea) : b;
    const DD s = dd_add(two_square(sa), two_square(sb));
    const double h = std::sqrt(s.hi);
    const DD hh = two_square(h);
    const double corr = (((s.hi - hh.hi) - hh.lo) + s.lo) / (2.0 * h);
    return scaled ? scale(h + corr, ea) : h + corr;
}

}  // namespace corvalune::dm
