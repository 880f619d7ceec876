// The measurements an engine build may pay for, at 48 kHz with the default
// preset:
//   LevelLaw  the level law of a Final engine (88 keys x 5 velocities on four
//             threads, then smoothing);
//   Measure   a cold dynamics measurement per quality: three engines built and
//             rendered on three threads, no cache involved (aim: under 2 s on
//             four cores).
//   build/release/bench/dynamics_bench
#include <benchmark/benchmark.h>

#include "engine/params/params.hpp"
#include "engine/stream/dynamics.hpp"
#include "engine/stream/synth_engine.hpp"

namespace {

using namespace corvalune;
using namespace corvalune::stream;

constexpr double kRate = 48000.0;

void BM_LevelLaw(benchmark::State& state) {
    Params p = params::preset("default").value();
    // The engine without its own law: the law is what is timed.
    (void)p.set("regulation_model", 0);
    const SynthEngine engine(p, kRate, QualityLevel::Final, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            measure_level_law(engine.model(), *engine.body(), engine.detail(), 1, engine.placement()));
    }
}
BENCHMARK(BM_LevelLaw)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Measure(benchmark::State& state) {
    const auto quality = static_cast<QualityLevel>(state.range(0));
    const Params p = dynamics::reset(params::preset("default").value());
    state.SetLabel(std::string(quality_name(quality)));
    for (auto _ : state) benchmark::DoNotOptimize(dynamics::measure(p, kRate, quality, 1));
}
BENCHMARK(BM_Measure)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
