// The most voices one engine sounds while it plays each bundled performance,
// as written and with the sustain pedal held down from the first note to the
// last (every pedal event of the file dropped), at each quality: the figures
// the engine's voice cap must stay well above. Each benchmark renders one
// performance offline once; its counters are the measurement, its time only
// says how long that took.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/params/params.hpp"
#include "engine/stream/midi.hpp"
#include "engine/stream/offline.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/voice_cap.hpp"

using namespace corvalune;
using namespace corvalune::stream;

namespace {

constexpr double kRate = 48000;
constexpr const char* kPieces[] = {"dx555xv9093.mid", "gc795vb4435.mid", "vs167qc5364.mid", "wq296df7434.mid"};

std::vector<Event> performance(const char* name) {
    std::ifstream f(std::filesystem::path(CORVALUNE_FIXTURES) / "music" / name, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    auto perf = midi::parse(bytes);
    return perf ? perf->events : std::vector<Event>{};
}

// The sustain pedal down before the first event and never lifted.
std::vector<Event> pedal_held(std::vector<Event> events) {
    std::erase_if(events, [](const Event& e) { return e.kind.kind == Kind::Sustain; });
    events.insert(events.begin(), Event{EventKind::sustain(127), 0.0, 0});
    return events;
}

std::uint64_t most_voices(const std::vector<Event>& events, QualityLevel quality) {
    SynthEngine engine(params::preset("default").value(), kRate, quality, 1);
    std::vector<BlockCost> costs;
    if (!render_offline_timed(engine, events, kRate, 2.0, &costs).ok()) return 0;
    std::uint16_t most = 0;
    for (const BlockCost& c : costs) most = std::max(most, c.voices);
    return most;
}

void BM_MostVoices(benchmark::State& state) {
    const char* piece = kPieces[state.range(0)];
    const auto quality = static_cast<QualityLevel>(state.range(1));
    const std::vector<Event> events = performance(piece);
    if (events.empty()) {
        state.SkipWithError("the performance could not be read");
        return;
    }
    std::uint64_t as_written = 0, held = 0;
    for (auto _ : state) {
        as_written = most_voices(events, quality);
        held = most_voices(pedal_held(events), quality);
    }
    state.SetLabel(std::string(piece) + " " + std::string(quality_name(quality)));
    state.counters["most_voices"] = static_cast<double>(as_written);
    state.counters["most_voices_pedal_held"] = static_cast<double>(held);
    state.counters["cap"] = static_cast<double>(synth::kMostVoices);
}
BENCHMARK(BM_MostVoices)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
