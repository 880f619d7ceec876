// The microphone mix over one 1024-frame block: all four microphones with
// width and presence, on the vector and the plain filter paths, and silent.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/dsp/mics.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/fpmode.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;

namespace {

// Raises all four microphone levels and sets width and presence. Each set's status is thrown away,
// so a name or value that set rejects would leave that parameter as Params holds it, with nothing
// reported.
Params all_mics() {
    Params p;
    (void)p.set("mic_inside", 0.7);
    (void)p.set("mic_player", 0.3);
    (void)p.set("mic_side", 0.6);
    (void)p.set("mic_ambient", 0.9);
    (void)p.set("mic_width", 1.3);
    (void)p.set("presence", 4);
    return p;
}

// `plain` forces the plain filter path and `silent` feeds zeros. force_plain is set back to false
// at the end, so later benchmarks in this binary run the vector path again.
void mix(benchmark::State& state, bool plain, bool silent) {
    cpu::force_plain(plain);
    const FlushDenormals mode;
    auto mics = *stream::Mics::create(all_mics(), 48000, 1024, 1);
    std::array<std::vector<float>, 7> lanes;
    // The fixed seed 3 gives every run the same noise in all seven lanes.
    SplitMix64 rng(3);
    for (auto& lane : lanes) {
        lane.resize(1024);
        for (float& v : lane) v = silent ? 0.0f : static_cast<float>(rng.uniform() - 0.5);
    }
    stream::Lanes spans;
    for (std::size_t i = 0; i < 7; ++i) spans[i] = lanes[i];
    std::vector<float> left(1024), right(1024);
    for (auto _ : state) {
        mics.process(spans, left, right);
        benchmark::DoNotOptimize(left.data());
    }
    // Counts frames, so the reported rate is frames mixed per second: 1000 iterations count
    // 1,024,000 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1024);
    cpu::force_plain(false);
}

}  // namespace

static void BM_MicsVector(benchmark::State& state) { mix(state, false, false); }
static void BM_MicsPlain(benchmark::State& state) { mix(state, true, false); }
static void BM_MicsSilent(benchmark::State& state) { mix(state, false, true); }
BENCHMARK(BM_MicsVector)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MicsPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MicsSilent)->Unit(benchmark::kMicrosecond);
