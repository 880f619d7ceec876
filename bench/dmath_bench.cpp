// The deterministic elementary functions against the C library's, on the
// same inputs: each benchmark evaluates one function over 1024 arguments.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/util/dmath.hpp"
#include "engine/util/random.hpp"

namespace dm = corvalune::dm;

namespace {

std::vector<double> inputs(double lo, double hi) {
    corvalune::SplitMix64 rng(42);
    std::vector<double> v(1024);
    for (double& x : v) x = lo + (hi - lo) * rng.uniform();
    return v;
}

template <typename F>
void run(benchmark::State& state, F f, double lo, double hi) {
    const std::vector<double> xs = inputs(lo, hi);
    for (auto _ : state) {
        double acc = 0.0;
        for (const double x : xs) acc += f(x);
        benchmark::DoNotOptimize(acc);
    }
    // Items are counted per argument (1024 per iteration), so the rates of the dm_ and libc_ cases
    // compare per call.
    state.SetItemsProcessed(state.iterations() * static_cast<long>(xs.size()));
}

template <typename F>
void run2(benchmark::State& state, F f, double lo, double hi, double ylo, double yhi) {
    // Both vectors come from generators seeded with 42, so they share the same uniform draws, only
    // scaled into different ranges.
    const std::vector<double> xs = inputs(lo, hi);
    const std::vector<double> ys = inputs(ylo, yhi);
    for (auto _ : state) {
        double acc = 0.0;
        // Pairing xs[i] with ys[1023 - i] keeps y from being a fixed linear function of x, which
        // it would be at equal indices. With equal ranges, ys[i] would equal xs[i]. The index 1023
        // depends on inputs returning exactly 1024 values.
        for (std::size_t i = 0; i < xs.size(); ++i) acc += f(xs[i], ys[1023 - i]);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(xs.size()));
}

// One row of the unary table: the name suffix, both implementations as plain function pointers,
// and the argument range.
struct Unary {
    const char* name;
    double (*ours)(double);
    double (*libc)(double);
    double lo;
    double hi;
};

// lo and hi bound only the first argument; run2 is always handed -8 to 8 for the second.
struct Binary {
    const char* name;
    double (*ours)(double, double);
    double (*libc)(double, double);
    double lo;
    double hi;
};

// One pair of benchmarks (ours, the C library's) per function and range.
const bool registered = [] {
    // Captureless lambdas convert to the function pointers the rows hold, and each one picks the
    // double overload of its std function.
    const Unary unary[] = {
        {"sin", dm::sin, [](double x) { return std::sin(x); }, -10.0, 10.0},
        {"sin_large", dm::sin, [](double x) { return std::sin(x); }, 1e7, 1e15},
        {"cos", dm::cos, [](double x) { return std::cos(x); }, -10.0, 10.0},
        {"tan", dm::tan, [](double x) { return std::tan(x); }, -10.0, 10.0},
        {"asin", dm::asin, [](double x) { return std::asin(x); }, -1.0, 1.0},
        {"acos", dm::acos, [](double x) { return std::acos(x); }, -1.0, 1.0},
        {"atan", dm::atan, [](double x) { return std::atan(x); }, -10.0, 10.0},
        {"exp", dm::exp, [](double x) { return std::exp(x); }, -20.0, 20.0},
        {"exp2", dm::exp2, [](double x) { return std::exp2(x); }, -20.0, 20.0},
        {"expm1", dm::expm1, [](double x) { return std::expm1(x); }, -2.0, 2.0},
        {"log", dm::log, [](double x) { return std::log(x); }, 1e-3, 1e3},
        {"log2", dm::log2, [](double x) { return std::log2(x); }, 1e-3, 1e3},
        {"log10", dm::log10, [](double x) { return std::log10(x); }, 1e-3, 1e3},
        {"log1p", dm::log1p, [](double x) { return std::log1p(x); }, -0.5, 10.0},
        {"sinh", dm::sinh, [](double x) { return std::sinh(x); }, -5.0, 5.0},
        {"cosh", dm::cosh, [](double x) { return std::cosh(x); }, -5.0, 5.0},
        {"tanh", dm::tanh, [](double x) { return std::tanh(x); }, -5.0, 5.0},
        {"cbrt", dm::cbrt, [](double x) { return std::cbrt(x); }, -1e3, 1e3},
    };
    for (const Unary& u : unary) {
        const std::string name = u.name;
        // The lambda captures the row by value because the table is local to the initializer and
        // is gone once it returns.
        benchmark::RegisterBenchmark(("dm_" + name).c_str(), [u](benchmark::State& s) { run(s, u.ours, u.lo, u.hi); });
        benchmark::RegisterBenchmark(("libc_" + name).c_str(), [u](benchmark::State& s) { run(s, u.libc, u.lo, u.hi); });
    }
    // For pow the base stays positive (0.01 to 100) while the exponent spans -8 to 8; for atan2
    // the first argument is y.
    const Binary binary[] = {
        {"pow", dm::pow, [](double x, double y) { return std::pow(x, y); }, 1e-2, 1e2},
        {"atan2", dm::atan2, [](double y, double x) { return std::atan2(y, x); }, -5.0, 5.0},
        {"hypot", dm::hypot, [](double x, double y) { return std::hypot(x, y); }, -5.0, 5.0},
    };
    for (const Binary& b : binary) {
        const std::string name = b.name;
        benchmark::RegisterBenchmark(("dm_" + name).c_str(),
                                     [b](benchmark::State& s) { run2(s, b.ours, b.lo, b.hi, -8.0, 8.0); });
        benchmark::RegisterBenchmark(("libc_" + name).c_str(),
                                     [b](benchmark::State& s) { run2(s, b.libc, b.lo, b.hi, -8.0, 8.0); });
    }
    // The value is only there so this initializer runs and registers everything during static
    // initialization, before main.
    return true;
}();

}  // namespace
