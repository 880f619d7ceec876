#pragma once
#include <complex>
#include <type_traits>

// Deterministic elementary functions. The C library picks different code for
// its double-precision transcendental functions on machines with and without
// FMA, so the same render would differ in its last bits from machine to
// machine. These functions use only +, -, *, /, sqrt and exact operations
// (scaling by powers of two, integer bit handling) in a fixed order, so they
// give the same bits everywhere, also with denormals flushed (which costs
// accuracy only where inputs, results or tiny intermediates are subnormal).
// Each is within 0.8 units in the last place of the exact result (most within
// 0.55) for every finite argument: sin, cos and tan reduce even the largest
// doubles exactly. They follow the C library's rules for NaN, infinities,
// signed zeros, overflow and underflow.
//
// The float overloads compute through the double versions and round once.

namespace corvalune::dm {

double sin(double x);
double cos(double x);
// Both at once, sharing the argument reduction.
void sincos(double x, double& s, double& c);
double tan(double x);
double asin(double x);
double acos(double x);
double atan(double x);
double atan2(double y, double x);

double exp(double x);
double exp2(double x);
double expm1(double x);
double log(double x);
double log2(double x);
double log10(double x);
double log1p(double x);
double pow(double x, double y);

double sinh(double x);
double cosh(double x);
double tanh(double x);

double cbrt(double x);
// sqrt(x^2 + y^2) without undue overflow or underflow.
double hypot(double x, double y);

// The complex helpers the engine needs, built on the functions above (the
// standard library's complex versions call the C library's).
// e^z = e^re (cos im + i sin im).
inline std::complex<double> exp(std::complex<double> z) {
    double s = 0.0;
    double c = 0.0;
    sincos(z.imag(), s, c);
    const double m = exp(z.real());
    return {m * c, m * s};
}

// r (cos theta + i sin theta).
inline std::complex<double> polar(double r, double theta) {
    double s = 0.0;
    double c = 0.0;
    sincos(theta, s, c);
    return {r * c, r * s};
}

// |z|.
inline double abs(std::complex<double> z) { return hypot(z.real(), z.imag()); }

inline float sin(float x) { return static_cast<float>(sin(static_cast<double>(x))); }
inline float cos(float x) { return static_cast<float>(cos(static_cast<double>(x))); }
inline void sincos(float x, float& s, float& c) {
    double sd = 0.0;
    double cd = 0.0;
    sincos(static_cast<double>(x), sd, cd);
    s = static_cast<float>(sd);
    c = static_cast<float>(cd);
}
inline float tan(float x) { return static_cast<float>(tan(static_cast<double>(x))); }
inline float asin(float x) { return static_cast<float>(asin(static_cast<double>(x))); }
inline float acos(float x) { return static_cast<float>(acos(static_cast<double>(x))); }
inline float atan(float x) { return static_cast<float>(atan(static_cast<double>(x))); }
inline float atan2(float y, float x) {
    return static_cast<float>(atan2(static_cast<double>(y), static_cast<double>(x)));
}
inline float exp(float x) { return static_cast<float>(exp(static_cast<double>(x))); }
inline float exp2(float x) { return static_cast<float>(exp2(static_cast<double>(x))); }
inline float expm1(float x) { return static_cast<float>(expm1(static_cast<double>(x))); }
inline float log(float x) { return static_cast<float>(log(static_cast<double>(x))); }
inline float log2(float x) { return static_cast<float>(log2(static_cast<double>(x))); }
inline float log10(float x) { return static_cast<float>(log10(static_cast<double>(x))); }
inline float log1p(float x) { return static_cast<float>(log1p(static_cast<double>(x))); }
inline float pow(float x, float y) {
    return static_cast<float>(pow(static_cast<double>(x), static_cast<double>(y)));
}
inline float sinh(float x) { return static_cast<float>(sinh(static_cast<double>(x))); }
inline float cosh(float x) { return static_cast<float>(cosh(static_cast<double>(x))); }
inline float tanh(float x) { return static_cast<float>(tanh(static_cast<double>(x))); }
inline float cbrt(float x) { return static_cast<float>(cbrt(static_cast<double>(x))); }
inline float hypot(float x, float y) {
    return static_cast<float>(hypot(static_cast<double>(x), static_cast<double>(y)));
}


// Integer and mixed arguments take the double versions, as the standard
// library's overloads do (pow(float, int) is a double, for one).
template <typename T>
concept Integer = std::is_integral_v<T>;

template <Integer T>
double sin(T x) {
    return sin(static_cast<double>(x));
}
template <Integer T>
double cos(T x) {
    return cos(static_cast<double>(x));
}
template <Integer T>
double tan(T x) {
    return tan(static_cast<double>(x));
}
template <Integer T>
double asin(T x) {
    return asin(static_cast<double>(x));
}
template <Integer T>
double acos(T x) {
    return acos(static_cast<double>(x));
}
template <Integer T>
double atan(T x) {
    return atan(static_cast<double>(x));
}
template <Integer T>
double exp(T x) {
    return exp(static_cast<double>(x));
}
template <Integer T>
double exp2(T x) {
    return exp2(static_cast<double>(x));
}
template <Integer T>
double expm1(T x) {
    return expm1(static_cast<double>(x));
}
template <Integer T>
double log(T x) {
    return log(static_cast<double>(x));
}
template <Integer T>
double log2(T x) {
    return log2(static_cast<double>(x));
}
template <Integer T>
double log10(T x) {
    return log10(static_cast<double>(x));
}
template <Integer T>
double log1p(T x) {
    return log1p(static_cast<double>(x));
}
template <Integer T>
double sinh(T x) {
    return sinh(static_cast<double>(x));
}
template <Integer T>
double cosh(T x) {
    return cosh(static_cast<double>(x));
}
template <Integer T>
double tanh(T x) {
    return tanh(static_cast<double>(x));
}
template <Integer T>
double cbrt(T x) {
    return cbrt(static_cast<double>(x));
}

template <typename A, typename B>
    requires(std::is_arithmetic_v<A> && std::is_arithmetic_v<B>)
double pow(A a, B b) {
    return pow(static_cast<double>(a), static_cast<double>(b));
}
template <typename A, typename B>
    requires(std::is_arithmetic_v<A> && std::is_arithmetic_v<B>)
double atan2(A a, B b) {
    return atan2(static_cast<double>(a), static_cast<double>(b));
}
template <typename A, typename B>
    requires(std::is_arithmetic_v<A> && std::is_arithmetic_v<B>)
double hypot(A a, B b) {
    return hypot(static_cast<double>(a), static_cast<double>(b));
}

}  // namespace corvalune::dm
