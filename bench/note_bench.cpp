// Building a note is on the live player's path: a fast passage asks for dozens
// of notes a second, built ahead on the prefetch threads. These time
// Model::note per quality at 48 kHz over the whole keyboard.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/model/model.hpp"
#include "engine/model/note.hpp"
#include "engine/model/notes.hpp"
#include "engine/params/params.hpp"

namespace {

using namespace corvalune;

Params default_preset() {
    Result<Params> p = params::preset("default");
    if (!p) std::abort();
    return *p;
}

// Keys and velocities visited in turn; the strike cache is warmed first, as
// repeated notes at the same velocity find it warm in play.
void BM_NoteWarm(benchmark::State& state) {
    const auto quality = static_cast<QualityLevel>(state.range(0));
    const NoteDetail detail = note_detail(quality);
    const Model model(default_preset(), 48000.0, 1);
    constexpr std::uint8_t kVelocities[] = {40, 80, 120};
    for (std::uint8_t key = 21; key <= 108; ++key) {
        for (const std::uint8_t v : kVelocities) benchmark::DoNotOptimize(model.note(key, v, false, detail, 1));
    }
    std::uint64_t serial = 0;
    for (auto _ : state) {
        const auto key = static_cast<std::uint8_t>(21 + serial % 88);
        const std::uint8_t v = kVelocities[(serial / 88) % 3];
        NoteSpec s = model.note(key, v, false, detail, serial);
        benchmark::DoNotOptimize(s.partials.data());
        ++serial;
    }
}
BENCHMARK(BM_NoteWarm)->Arg(0)->Arg(1)->Arg(2)->ArgName("quality")->Unit(benchmark::kMicrosecond);

// Every note a new (key, velocity): the felt-hammer strike runs each time.
void BM_NoteCold(benchmark::State& state) {
    const auto quality = static_cast<QualityLevel>(state.range(0));
    const NoteDetail detail = note_detail(quality);
    auto model = std::make_unique<Model>(default_preset(), 48000.0, 1);
    std::uint64_t serial = 0;
    for (auto _ : state) {
        if (serial % (88 * 127) == 0 && serial > 0) {
            state.PauseTiming();
            model = std::make_unique<Model>(default_preset(), 48000.0, 1);
            state.ResumeTiming();
        }
        const auto key = static_cast<std::uint8_t>(21 + serial % 88);
        const auto v = static_cast<std::uint8_t>(1 + (serial / 88) % 127);
        NoteSpec s = model->note(key, v, false, detail, serial);
        benchmark::DoNotOptimize(s.partials.data());
        ++serial;
    }
}
BENCHMARK(BM_NoteCold)->Arg(0)->Arg(1)->Arg(2)->ArgName("quality")->Unit(benchmark::kMicrosecond);

// The stages without the attack residual's synthesis: where the time goes.
void BM_NoteNoResidual(benchmark::State& state) {
    const NoteDetail detail = note_detail(QualityLevel::Final);
    Params p = default_preset();
    if (!p.set("residual", 0).ok()) std::abort();
    const Model model(std::move(p), 48000.0, 1);
    for (std::uint8_t key = 21; key <= 108; ++key) benchmark::DoNotOptimize(model.note(key, 80, false, detail, 1));
    std::uint64_t serial = 0;
    for (auto _ : state) {
        const auto key = static_cast<std::uint8_t>(21 + serial % 88);
        NoteSpec s = model.note(key, 80, false, detail, serial);
        benchmark::DoNotOptimize(s.partials.data());
        ++serial;
    }
}
BENCHMARK(BM_NoteNoResidual)->Unit(benchmark::kMicrosecond);

}  // namespace
