// Whole performances through one SynthEngine on one core: the four bundled
// piano-roll recordings at each quality, 48 kHz, with the default preset, and
// the densest of them with the strings rattling ("rattle" 1.5), which gives
// every voice the strand drift. Each case renders its performance once (the
// time is the render alone, not the engine build) and reports the real-time
// factor, the peak voice and oscillator counts, and where the time goes by
// part, as shares of the render:
//   build/release/bench/engine_bench --benchmark_filter=Final
// BM_Build times the engine build alone at each quality: the instrument, the
// level law over 88 keys at five velocities, the body and the room.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/synth_engine.hpp"

namespace {

using namespace corvalune;

constexpr double kRate = 48000.0;

const char* const kPieces[] = {"dx555xv9093.mid", "gc795vb4435.mid", "vs167qc5364.mid", "wq296df7434.mid"};

std::vector<stream::Event> performance(const char* name) {
    const std::filesystem::path path = std::filesystem::path(CORVALUNE_FIXTURES) / "music" / name;
    std::ifstream f(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    auto perf = midi::parse(bytes);
    if (!perf) std::abort();
    return perf->events;
}

// Renders piece range(0) at quality range(1) with the parameter set p.
void render_case(benchmark::State& state, const Params& p) {
    const char* name = kPieces[state.range(0)];
    const auto quality = static_cast<QualityLevel>(state.range(1));
    const std::vector<stream::Event> events = performance(name);
    state.SetLabel(std::string(name) + " " + std::string(stream::quality_name(quality)));
    for (auto _ : state) {
        stream::SynthEngine engine(p, kRate, quality, 1);
        stream::MEASURING = true;
        std::vector<stream::BlockCost> costs;
        const auto t0 = std::chrono::steady_clock::now();
        auto raw = stream::render_offline_timed(engine, events, kRate, 3.0, &costs);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        stream::MEASURING = false;
        if (!raw) std::abort();
        state.SetIterationTime(seconds);

        const stream::Parts p = engine.take_parts();
        const double audio = static_cast<double>(raw->left.size()) / kRate;
        const double total_ns = seconds * 1e9;
        state.counters["rt_factor"] = audio / seconds;
        state.counters["audio_s"] = audio;
        state.counters["peak_voices"] = static_cast<double>(p.voices);
        state.counters["peak_oscs"] = static_cast<double>(p.oscillators);
        state.counters["synth%"] = 100.0 * static_cast<double>(p.synth_ns) / total_ns;
        state.counters["strings%"] = 100.0 * static_cast<double>(p.strings_ns) / total_ns;
        state.counters["body%"] = 100.0 * static_cast<double>(p.body_ns) / total_ns;
        state.counters["mics%"] = 100.0 * static_cast<double>(p.mics_ns) / total_ns;
        state.counters["eq%"] = 100.0 * static_cast<double>(p.eq_ns) / total_ns;
        state.counters["room%"] = 100.0 * static_cast<double>(p.room_ns) / total_ns;
        state.counters["note_on%"] = 100.0 * static_cast<double>(p.note_on_ns) / total_ns;
        state.counters["notes"] = static_cast<double>(p.note_ons);
    }
}

void BM_Performance(benchmark::State& state) { render_case(state, params::preset("default").value()); }

void BM_Rattle(benchmark::State& state) {
    Params p = params::preset("default").value();
    if (!p.set("rattle", 1.5).ok()) std::abort();
    render_case(state, p);
}

void BM_Build(benchmark::State& state) {
    const auto quality = static_cast<QualityLevel>(state.range(0));
    const Params preset = params::preset("default").value();
    state.SetLabel(std::string(stream::quality_name(quality)));
    for (auto _ : state) {
        stream::SynthEngine engine(preset, kRate, quality, 1);
        benchmark::DoNotOptimize(&engine);
    }
}

BENCHMARK(BM_Build)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void Args(benchmark::internal::Benchmark* b) {
    for (int q = 0; q < 3; ++q)
        for (int piece = 0; piece < 4; ++piece) b->Args({piece, q});
}

BENCHMARK(BM_Performance)->Apply(Args)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Rattle)->Args({3, 1})->Args({3, 2})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
