// The older whole-song renderer (--legacy) beside the streaming engine, on
// the four bundled piano-roll recordings at each quality, 48 kHz, the default
// preset, a 3 s tail. Each case renders its performance once, timed from the
// parameter set to the finished channels (model or engine build included, as
// the program pays it), and reports the real-time factor. The legacy cases run
// the work-stealing pool at 1, 2 and all of the machine's threads (the last
// argument, 0 for all). Arguments are (piece 0..3, quality 0..2[, threads]):
//   build/release/bench/legacy_bench --benchmark_filter='BM_(Streaming|Legacy)/3/0'
#include <benchmark/benchmark.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/legacy/legacy.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/synth_engine.hpp"

namespace {

using namespace corvalune;

constexpr std::uint32_t kRate = 48000;
constexpr double kTail = 3.0;

const char* const kPieces[] = {"dx555xv9093.mid", "gc795vb4435.mid", "vs167qc5364.mid", "wq296df7434.mid"};
const char* const kQualities[] = {"Draft", "Regular", "Final"};

midi::Performance performance(const char* name) {
    const std::filesystem::path path = std::filesystem::path(CORVALUNE_FIXTURES) / "music" / name;
    std::ifstream f(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    auto perf = midi::parse(bytes);
    if (!perf) std::abort();
    return std::move(perf).value();
}

void report(benchmark::State& state, const Rendered& r, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["rt_factor"] = r.duration_seconds / seconds;
    state.counters["audio_s"] = r.duration_seconds;
    state.counters["notes"] = static_cast<double>(r.notes);
}

// Threads 0 stands for all the machine's.
void BM_Legacy(benchmark::State& state) {
    const char* name = kPieces[state.range(0)];
    const auto quality = static_cast<QualityLevel>(state.range(1));
    const int threads = state.range(2) > 0 ? static_cast<int>(state.range(2)) : tbb::info::default_concurrency();
    const midi::Performance song = performance(name);
    const Params params = params::preset("default").value();
    state.SetLabel(std::string(name) + " " + kQualities[state.range(1)] + " " + std::to_string(threads) + " threads");
    const tbb::global_control pool(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        Result<Rendered> r = render::render(song, params, {kTail, 1, kRate, quality});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r) std::abort();
        report(state, *r, seconds);
    }
}

void BM_Streaming(benchmark::State& state) {
    const char* name = kPieces[state.range(0)];
    const auto quality = static_cast<QualityLevel>(state.range(1));
    const midi::Performance song = performance(name);
    state.SetLabel(std::string(name) + " " + kQualities[state.range(1)]);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        stream::SynthEngine engine(params::preset("default").value(), kRate, quality, 1);
        auto raw = stream::render_offline_timed(engine, song.events, kRate, kTail, nullptr);
        if (!raw) std::abort();
        const Rendered r = stream::package(std::move(raw).value(), song.events.empty() ? 0.0 : song.events.back().time,
                                           0, kRate);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        report(state, r, seconds);
    }
}

void LegacyArgs(benchmark::internal::Benchmark* b) {
    for (int q = 0; q < 3; ++q)
        for (int piece = 0; piece < 4; ++piece)
            for (int threads : {1, 2, 0}) b->Args({piece, q, threads});
}

void StreamingArgs(benchmark::internal::Benchmark* b) {
    for (int q = 0; q < 3; ++q)
        for (int piece = 0; piece < 4; ++piece) b->Args({piece, q});
}

BENCHMARK(BM_Streaming)->Apply(StreamingArgs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Legacy)->Apply(LegacyArgs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
