#pragma once
// The f64 complex numbers of the oscillators: a phasor z, its per-sample
// rotation w and powers of w. Written out by hand rather than through
// std::complex, whose product checks for infinities and may be computed in
// another order: every product here is (ac - bd, ad + bc), every square
// (a a - b b, t + t) with t = a b, each operation rounded on its own, so the
// vector and plain renderers and every machine agree bit for bit.
#include <bit>
#include <cstdint>

namespace corvalune::stream {

struct Cx {
    double re = 0.0;
    double im = 0.0;
};

constexpr Cx mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

constexpr Cx square(Cx a) {
    const double t = a.re * a.im;
    return {a.re * a.re - a.im * a.im, t + t};
}

constexpr Cx scale(Cx a, double f) { return {a.re * f, a.im * f}; }

// re^2 + im^2.
constexpr double norm(Cx a) { return a.re * a.re + a.im * a.im; }

// Cache keys compare as bit patterns: -0.0 differs from +0.0, and a key of
// all one bits (a NaN) equals nothing that is computed.
inline constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
inline const double kInvalidKey = std::bit_cast<double>(kAllOnes);

constexpr bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
constexpr bool same_bits(Cx a, Cx b) { return same_bits(a.re, b.re) && same_bits(a.im, b.im); }

// m^n by squaring, on the low 32 bits of n: the lowest set bit's power
// first, then one product per further set bit. m^0 = (1, 0).
constexpr Cx power(Cx m, std::uint64_t n) {
    auto e = static_cast<std::uint32_t>(n);
    if (e == 0) return {1.0, 0.0};
    Cx b = m;
    while ((e & 1u) == 0) {
        b = square(b);
        e >>= 1;
    }
    Cx r = b;
    while (e > 1) {
        e >>= 1;
        b = square(b);
        if ((e & 1u) != 0) r = mul(r, b);
    }
    return r;
}

// m^8 by three squarings.
constexpr Cx power8(Cx m) { return square(square(square(m))); }

}  // namespace corvalune::stream
