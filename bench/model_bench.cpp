// Building the instrument happens for every render and every room change; one
// uncached felt-hammer strike is the most expensive step of a new note.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

#include "engine/model/hammer.hpp"
#include "engine/model/model.hpp"
#include "engine/params/params.hpp"
#include "engine/util/cpu.hpp"

namespace {

using namespace corvalune;

// The "default" engine preset, with its damper curve: 88 per-key sets.
Params default_preset() {
    Result<Params> p = params::preset("default");
    if (!p) std::abort();
    return *p;
}

void BM_ModelNew(benchmark::State& state) {
    const Params p = default_preset();
    for (auto _ : state) {
        Model m(p, 48000.0, 1);
        benchmark::DoNotOptimize(m.key_gains.data());
    }
}
BENCHMARK(BM_ModelNew)->Unit(benchmark::kMillisecond);

// A middle-C strike with the finest quality's partial bound and velocity 0.8.
hammer::StrikeInput middle_c(const Model& m, std::size_t partials) {
    hammer::StrikeInput in;
    in.key = 39;
    in.fundamental = m.fundamental(39);
    const double b = m.inharmonicity_of(39);
    for (std::size_t n = 1; n <= partials; ++n) {
        const double nd = static_cast<double>(n);
        const double f = nd * in.fundamental * std::sqrt(1.0 + b * nd * nd);
        if (f > 20000.0) break;
        in.mode_freqs.push_back(f);
        in.mode_rates.push_back(m.sustain_rates(39, f).rate);
    }
    in.strike_point = 0.12;
    in.strings_struck = 3;
    in.velocity = 0.4 * std::pow(12.0, 0.8);
    in.exponent_offset = 0.2;
    return in;
}

void strike_bench(benchmark::State& state, bool plain, std::size_t partials) {
    const Model m(default_preset(), 48000.0, 1);
    const hammer::StrikeInput in = middle_c(m, partials);
    cpu::force_plain(plain);
    for (auto _ : state) {
        const hammer::StrikeResult r = hammer::strike(in, 48000.0);
        benchmark::DoNotOptimize(r.amplitudes.data());
    }
    cpu::force_plain(false);
    state.counters["modes"] = static_cast<double>(in.mode_freqs.size());
}

void BM_StrikeFinal(benchmark::State& state) { strike_bench(state, false, 160); }
void BM_StrikeFinalPlain(benchmark::State& state) { strike_bench(state, true, 160); }
void BM_StrikeRegular(benchmark::State& state) { strike_bench(state, false, 24); }
BENCHMARK(BM_StrikeFinal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrikeFinalPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrikeRegular)->Unit(benchmark::kMicrosecond);

}  // namespace
