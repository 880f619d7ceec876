// Reading presets: every render builds the list of built-in presets once and
// reads the chosen one; the player edition pays for the list on every call.
// Run by hand: build/release/bench/presets_bench
#include <benchmark/benchmark.h>

#include "app/presets/builtin_presets.hpp"
#include "app/presets/presets.hpp"

using namespace corvalune;

namespace {

// What building the list costs: each text parsed, its three names taken.
void BM_ParseBuiltInTexts(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string_view text : app::BUILT_IN_TEXTS) {
            nlohmann::json value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(app::BUILT_IN_TEXTS.size()));
}
BENCHMARK(BM_ParseBuiltInTexts)->Unit(benchmark::kMillisecond);

// Reading every built-in into its layers' parameter sets.
void BM_ReadEveryBuiltIn(benchmark::State& state) {
    const std::vector<app::BuiltIn>& list = app::built_ins();
    for (auto _ : state) {
        for (const app::BuiltIn& b : list) {
            Result<app::Layers> layers = app::preset_layers(b.text, b.name, "default");
            benchmark::DoNotOptimize(layers);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_ReadEveryBuiltIn)->Unit(benchmark::kMillisecond);

}  // namespace
