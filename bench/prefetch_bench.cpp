// What a note-on costs the audio thread, with the note built ahead by the
// prefetch workers and without (built on the spot), per quality at 48 kHz
// with the default preset. The aim for a prefetched note-on is under 20 us.
// Each iteration announces a note (or not), waits untimed until its result is
// back, then times the note-on alone. The engine renders one untimed block
// every 16 note-ons so the voices of earlier notes fade and leave.
// BM_PrefetchedChord times a ten-note chord at Final quality, every note
// announced and built ahead: the ten note-ons of one block, which should
// leave most of a 128-frame block (2.67 ms) to the rendering (the aim: under
// a quarter of it, 0.67 ms).
//   build/release/bench/prefetch_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/measuring.hpp"
#include "engine/stream/synth_engine.hpp"

namespace {

using namespace corvalune;
using namespace corvalune::stream;

constexpr double kRate = 48000.0;

// The notes of one iteration: their keys and velocity, and the blocks
// rendered (untimed) after them so that earlier voices fade and leave.
struct Notes {
    std::vector<std::uint8_t> keys;
    std::uint8_t velocity = 0;
    int blocks_after = 0;
};

// Times the note-ons of each iteration's notes alone, announced and built
// ahead first (untimed) when `ahead`; reports where their time went, per
// iteration, in microseconds.
template <typename Next>
void time_note_ons(benchmark::State& state, QualityLevel quality, bool ahead, Next&& next) {
    SynthEngine engine(params::preset("default").value(), kRate, quality, 1);
    std::vector<float> l(kBlock), r(kBlock);
    std::uint64_t i = 0;
    MEASURING = true;
    (void)engine.take_parts();
    for (auto _ : state) {
        state.PauseTiming();
        const Notes notes = next(i);
        if (ahead) {
            for (const std::uint8_t key : notes.keys) engine.prefetch(key, notes.velocity);
            while (engine.ahead()->collect() < notes.keys.size()) std::this_thread::yield();
        }
        state.ResumeTiming();
        for (const std::uint8_t key : notes.keys) engine.apply(0, EventKind::note_on(key, notes.velocity));
        state.PauseTiming();
        for (const std::uint8_t key : notes.keys) engine.apply(0, EventKind::note_off(key));
        for (int b = 0; b < notes.blocks_after; ++b) engine.process(l, r);
        ++i;
        state.ResumeTiming();
    }
    MEASURING = false;
    const Parts parts = engine.take_parts();
    const double n = static_cast<double>(i);
    state.counters["lookup_us"] = static_cast<double>(parts.lookup_ns) / n / 1e3;
    state.counters["build_us"] = static_cast<double>(parts.build_ns) / n / 1e3;
    state.counters["resonance_us"] = static_cast<double>(parts.resonance_ns) / n / 1e3;
    state.counters["notes_ahead"] = static_cast<double>(engine.notes_ahead());
}

void BM_NoteOn(benchmark::State& state) {
    const auto quality = static_cast<QualityLevel>(state.range(0));
    const bool ahead = state.range(1) != 0;
    state.SetLabel(std::string(quality_name(quality)) + (ahead ? " prefetched" : " built here"));
    // Short, released notes keep the voice list small between timed note-ons.
    time_note_ons(state, quality, ahead, [](std::uint64_t i) {
        return Notes{{static_cast<std::uint8_t>(21 + (i * 37) % 88)},
                     static_cast<std::uint8_t>(20 + (i * 13) % 100),
                     (i + 1) % 16 == 0 ? 1 : 0};
    });
}

void BM_PrefetchedChord(benchmark::State& state) {
    time_note_ons(state, QualityLevel::Final, true, [](std::uint64_t i) {
        return Notes{{36, 48, 55, 60, 64, 67, 72, 76, 79, 84}, static_cast<std::uint8_t>(60 + (i * 13) % 60), 4};
    });
}
BENCHMARK(BM_PrefetchedChord)->Iterations(200)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_NoteOn)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
