// The equaliser: designing the cascade from eight knob values, and filtering
// one 1024-frame stereo block through all eight sections (and silence).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/dsp/eq.hpp"

using namespace corvalune;

namespace {
constexpr std::array<double, eq::kBands> kSetting = {3, -2, 1.5, -4, 2, 5, -3, 6};
}

static void BM_EqDesign(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(eq::Eq::with_gains(kSetting, 48000));
}
BENCHMARK(BM_EqDesign)->Unit(benchmark::kMicrosecond);

static void BM_EqBlock(benchmark::State& state) {
    const bool silent = state.range(0) != 0;
    auto eq = *eq::Eq::with_gains(kSetting, 48000);
    std::vector<float> left(1024), right(1024);
    for (auto _ : state) {
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = silent ? 0.0f : static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
            right[i] = silent ? 0.0f : left[i] * 0.5f;
        }
        eq.process(left, right);
        benchmark::DoNotOptimize(left.data());
    }
}
BENCHMARK(BM_EqBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
