#include "engine/util/fft.hpp"

#include <fftw3.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"

// FFTW computes its twiddle factors with the C library's sincos, whose last
// bits differ between machines with and without FMA, and every transform of a
// few thousand points or more then differs too. Defining sincos in the program
// puts the deterministic one in its place: the dynamic linker binds FFTW's
// call to the executable's definition.
extern "C" void sincos(double x, double* s, double* c) noexcept { corvalune::dm::sincos(x, *s, *c); }

namespace corvalune::fft {
namespace {

// FFTW's planner is not thread-safe: every plan is made and destroyed under
// this lock. Execution needs no lock.
std::mutex& planner_lock() {
    static std::mutex m;
    return m;
}

constexpr unsigned kFlags = FFTW_ESTIMATE | FFTW_NO_SIMD | FFTW_UNALIGNED;

template <typename Plan>
const Plan& cached(std::size_t n) {
    if (n == 0) fatal("an FFT of size 0 was asked for");
    // Plans live for the whole process and are never destroyed: a detached
    // worker (a room being built when a host quits) may still run one while
    // the process runs its exit handlers. The map itself is only touched
    // under the lock, and a plan's address never moves once made.
    static auto& plans = *new std::map<std::size_t, std::unique_ptr<Plan>>;
    std::lock_guard lock(planner_lock());
    auto& slot = plans[n];
    if (!slot) slot = std::make_unique<Plan>(n);
    return *slot;
}

template <typename T>
std::vector<T>& scratch(std::size_t n) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < n) buffer.resize(n);
    return buffer;
}

void check(bool ok, const char* what) {
    if (!ok) fatal(what);
}

}  // namespace

const RealPlan& real(std::size_t n) { return cached<RealPlan>(n); }
const RealPlanF& real_f(std::size_t n) { return cached<RealPlanF>(n); }
const ComplexPlan& complex(std::size_t n) { return cached<ComplexPlan>(n); }

// Constructors run with the planner lock held (from cached()).
RealPlan::RealPlan(std::size_t n) : n_(n) {
    std::vector<double> r(n);
    std::vector<fftw_complex> c(n / 2 + 1);
    const int size = static_cast<int>(n);
    forward_ = fftw_plan_dft_r2c_1d(size, r.data(), c.data(), kFlags);
    inverse_ = fftw_plan_dft_c2r_1d(size, c.data(), r.data(), kFlags);
    check(forward_ && inverse_, "FFTW could not plan a real transform");
}

RealPlan::~RealPlan() {
    fftw_destroy_plan(static_cast<fftw_plan>(forward_));
    fftw_destroy_plan(static_cast<fftw_plan>(inverse_));
}

void RealPlan::forward(std::span<const double> in, std::span<std::complex<double>> out) const {
    check(in.size() >= n_ && out.size() >= bins(), "real FFT buffers too short");
    // An out-of-place real-to-complex transform leaves its input alone.
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_), const_cast<double*>(in.data()),
                         reinterpret_cast<fftw_complex*>(out.data()));
}

void RealPlan::inverse(std::span<const std::complex<double>> in, std::span<double> out) const {
    check(in.size() >= bins() && out.size() >= n_, "real FFT buffers too short");
    // complex-to-real destroys its input: work on a copy.
    auto& work = scratch<std::complex<double>>(bins());
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(bins()), work.begin());
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_), reinterpret_cast<fftw_complex*>(work.data()), out.data());
}

RealPlanF::RealPlanF(std::size_t n) : n_(n) {
    std::vector<float> r(n);
    std::vector<fftwf_complex> c(n / 2 + 1);
    const int size = static_cast<int>(n);
    forward_ = fftwf_plan_dft_r2c_1d(size, r.data(), c.data(), kFlags);
    inverse_ = fftwf_plan_dft_c2r_1d(size, c.data(), r.data(), kFlags);
    check(forward_ && inverse_, "FFTW could not plan a real transform");
}

RealPlanF::~RealPlanF() {
    fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
    fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_));
}

void RealPlanF::forward(std::span<const float> in, std::span<std::complex<float>> out) const {
    check(in.size() >= n_ && out.size() >= bins(), "real FFT buffers too short");
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), const_cast<float*>(in.data()),
                          reinterpret_cast<fftwf_complex*>(out.data()));
}

void RealPlanF::inverse(std::span<const std::complex<float>> in, std::span<float> out) const {
    check(in.size() >= bins() && out.size() >= n_, "real FFT buffers too short");
    auto& work = scratch<std::complex<float>>(bins());
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(bins()), work.begin());
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_), reinterpret_cast<fftwf_complex*>(work.data()),
                          out.data());
}

ComplexPlan::ComplexPlan(std::size_t n) : n_(n) {
    std::vector<fftw_complex> a(n), b(n);
    const int size = static_cast<int>(n);
    forward_ = fftw_plan_dft_1d(size, a.data(), b.data(), FFTW_FORWARD, kFlags);
    inverse_ = fftw_plan_dft_1d(size, a.data(), b.data(), FFTW_BACKWARD, kFlags);
    check(forward_ && inverse_, "FFTW could not plan a complex transform");
}

ComplexPlan::~ComplexPlan() {
    fftw_destroy_plan(static_cast<fftw_plan>(forward_));
    fftw_destroy_plan(static_cast<fftw_plan>(inverse_));
}

namespace {
void run_complex(void* plan, std::size_t n, std::span<const std::complex<double>> in,
                 std::span<std::complex<double>> out) {
    check(in.size() >= n && out.size() >= n, "complex FFT buffers too short");
    // The plan is out of place; copying the input also makes in == out safe.
    auto& work = scratch<std::complex<double>>(n);
    std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n), work.begin());
    fftw_execute_dft(static_cast<fftw_plan>(plan), reinterpret_cast<fftw_complex*>(work.data()),
                     reinterpret_cast<fftw_complex*>(out.data()));
}
}  // namespace

void ComplexPlan::forward(std::span<const std::complex<double>> in, std::span<std::complex<double>> out) const {
    run_complex(forward_, n_, in, out);
}

void ComplexPlan::inverse(std::span<const std::complex<double>> in, std::span<std::complex<double>> out) const {
    run_complex(inverse_, n_, in, out);
}

}  // namespace corvalune::fft
