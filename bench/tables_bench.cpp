// Measured tables: parsing the embedded texts (once per process in use) and
// the look-ups the note builder makes for every partial.
#include <benchmark/benchmark.h>

#include "engine/params/ping.hpp"
#include "engine/params/regulate.hpp"
#include "engine/params/residual.hpp"
#include "engine/params/tables.hpp"
#include "engine/params/tonematch.hpp"
#include "engine/params/voicing.hpp"

using namespace corvalune;

static void BM_ParseVoicingEveryKey(benchmark::State& state) {
    const auto text = tables::embedded(tables::Embedded::voicing_every);
    // Each iteration parses the whole embedded text again from the same view.
    for (auto _ : state) benchmark::DoNotOptimize(Voicing::parse_with(text, std::nullopt));
    // Reporting bytes turns the run into a parsing throughput over the text's size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseVoicingEveryKey)->Unit(benchmark::kMillisecond);

static void BM_ParseResidual(benchmark::State& state) {
    const auto text = tables::embedded(tables::Embedded::residual);
    for (auto _ : state) benchmark::DoNotOptimize(Residual::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseResidual)->Unit(benchmark::kMillisecond);

// One note's worth of partial look-ups (24 partials) between two measured keys.
static void BM_VoicingPartialNote(benchmark::State& state) {
    // A null table means there is nothing to look up, so the run is skipped rather than timed.
    const Voicing* v = Voicing::c5();
    if (!v) {
        state.SkipWithError("no voicing table");
        return;
    }
    for (auto _ : state) {
        // Key 61 at 76.0, partials 1 to 24 at whole multiples of 277 Hz: partial 3 asks at 831 Hz.
        for (std::size_t n = 1; n <= 24; ++n)
            benchmark::DoNotOptimize(v->partial(61, 76.0, n, 277.0 * static_cast<double>(n)));
    }
    // Counting 24 items per iteration gives the cost of a single partial look-up.
    state.SetItemsProcessed(state.iterations() * 24);
}
BENCHMARK(BM_VoicingPartialNote);

static void BM_ToneMatchCurve(benchmark::State& state) {
    const ToneMatch* t = ToneMatch::c5();
    if (!t) {
        state.SkipWithError("no tone-match table");
        return;
    }
    for (auto _ : state) {
        // The curve is taken once per iteration and then read 24 times, at positions just above
        // whole numbers (n = 2 reads 2.002).
        const auto curve = t->curve(61, 76.0);
        for (int n = 1; n <= 24; ++n) benchmark::DoNotOptimize(t->at(curve, n * 1.001));
    }
}
BENCHMARK(BM_ToneMatchCurve);

static void BM_ResidualRender48k(benchmark::State& state) {
    const Residual* r = Residual::c5();
    if (!r) {
        state.SkipWithError("no residual table");
        return;
    }
    // The seed advances every iteration, so no two renders in one thread share a seed; each
    // thread's copy starts at 1.
    std::uint64_t seed = 1;
    for (auto _ : state) benchmark::DoNotOptimize(r->render(61, 76.0, 0.3, 1.0, 1.0, 48000.0, seed++, 0.6));
}
// The three-thread run calls the same function in three threads at once, showing how renders slow
// when they share the machine.
BENCHMARK(BM_ResidualRender48k)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(3);
