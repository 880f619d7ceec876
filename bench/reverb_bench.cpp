// Building room impulse responses at 48 kHz: every modelled room cold (on the
// work-stealing pool), the plain generator, and a cache hit.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/dsp/reverb.hpp"

using namespace corvalune;

namespace {

// Characters count from 1, so character 1 reads the table's first row; the row's predelay is in
// milliseconds and becomes seconds here (12 becomes 0.012).
dsp::ReverbSpec spec_of(unsigned character) {
    const auto& row = reverb::REVERB_ROOMS[character - 1];
    return {row.amount, row.decay, row.size, row.predelay / 1000.0, row.brightness, character};
}

}  // namespace

static void BM_RoomCold(benchmark::State& state) {
    const auto character = static_cast<unsigned>(state.range(0));
    state.SetLabel(std::string(reverb::REVERB_ROOMS[character - 1].name));
    const dsp::ReverbSpec spec = spec_of(character);
    // Each timed iteration calls reverb::build for the whole room at 48 kHz.
    for (auto _ : state) benchmark::DoNotOptimize(reverb::build(spec, 48000, 1));
}
// One run per table room, 1 to 28; wall-clock time also counts work done on other threads.
BENCHMARK(BM_RoomCold)->DenseRange(1, 28)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_PlainPairCold(benchmark::State& state) {
    // Character 0 picks the plain generator rather than a table room.
    const dsp::ReverbSpec spec{0.3, 1.6, 0.5, 0.012, 0.5, 0};
    for (auto _ : state) benchmark::DoNotOptimize(reverb::build(spec, 48000, 1));
}
BENCHMARK(BM_PlainPairCold)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_RoomCached(benchmark::State& state) {
    const dsp::ReverbSpec spec = spec_of(static_cast<unsigned>(state.range(0)));
    // An untimed first call comes before the loop, so every timed call repeats a request already
    // made once.
    benchmark::DoNotOptimize(reverb::irs(spec, 48000, 1));
    for (auto _ : state) benchmark::DoNotOptimize(reverb::irs(spec, 48000, 1));
}
BENCHMARK(BM_RoomCached)->Arg(28)->Arg(15)->Unit(benchmark::kMicrosecond);
