#pragma once
// The project's one door to FFTW. Plans are made once per size and kind with
// FFTW_ESTIMATE | FFTW_NO_SIMD under one planner lock, so every x86-64 machine
// picks the same algorithm and gives the same bits, and are then shared by
// every thread (executing a plan on new arrays is thread-safe).
//
// Transforms are unnormalised, as FFTW's: an inverse after a forward multiplies
// by n. Real transforms take n reals and give n/2 + 1 bins.
#include <complex>
#include <cstddef>
#include <span>

namespace corvalune::fft {

class RealPlan;
class RealPlanF;
class ComplexPlan;

// Double-precision real transform of size n (n >= 1).
const RealPlan& real(std::size_t n);
// Single-precision real transform of size n (n >= 1).
const RealPlanF& real_f(std::size_t n);
// Double-precision complex transform of size n (n >= 1).
const ComplexPlan& complex(std::size_t n);

class RealPlan {
public:
    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    // in: n values; out: n/2 + 1 bins.
    void forward(std::span<const double> in, std::span<std::complex<double>> out) const;
    // in: n/2 + 1 bins (left untouched); out: n values.
    void inverse(std::span<const std::complex<double>> in, std::span<double> out) const;

    RealPlan(std::size_t n);
    ~RealPlan();
    RealPlan(const RealPlan&) = delete;
    RealPlan& operator=(const RealPlan&) = delete;

private:
    std::size_t n_;
    void* forward_;
    void* inverse_;
};

class RealPlanF {
public:
    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    void forward(std::span<const float> in, std::span<std::complex<float>> out) const;
    void inverse(std::span<const std::complex<float>> in, std::span<float> out) const;

    RealPlanF(std::size_t n);
    ~RealPlanF();
    RealPlanF(const RealPlanF&) = delete;
    RealPlanF& operator=(const RealPlanF&) = delete;

private:
    std::size_t n_;
    void* forward_;
    void* inverse_;
};

class ComplexPlan {
public:
    std::size_t size() const { return n_; }
    // in and out: n values each; they may be the same array.
    void forward(std::span<const std::complex<double>> in, std::span<std::complex<double>> out) const;
    void inverse(std::span<const std::complex<double>> in, std::span<std::complex<double>> out) const;

    ComplexPlan(std::size_t n);
    ~ComplexPlan();
    ComplexPlan(const ComplexPlan&) = delete;
    ComplexPlan& operator=(const ComplexPlan&) = delete;

private:
    std::size_t n_;
    void* forward_;
    void* inverse_;
};

}  // namespace corvalune::fft
