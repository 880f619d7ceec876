// The exclusive output's conversion of one period of f32 stereo into each of
// its five device formats, with the gain ramp (and dither at 16 bits), per
// 1024 frames. Run by hand: build/release/bench/devices_bench
#include <benchmark/benchmark.h>

#include <vector>

#include "app/devices/convert.hpp"

using namespace corvalune::devices;

namespace {

constexpr std::size_t kFrames = 1024;

void BM_Convert(benchmark::State& state) {
    const auto format = static_cast<SampleFormat>(state.range(0));
    std::vector<float> period(2 * kFrames);
    for (std::size_t k = 0; k < period.size(); ++k) {
        period[k] = static_cast<float>(static_cast<int>(k * 7919 % 2001) - 1000) / 1000.0f;
    }
    std::vector<std::byte> out(frame_bytes(format) * kFrames);
    Dither dither;
    // A ramp from 0.9 towards 0.8 across the period, as after a volume change.
    const float step = -0.1f / static_cast<float>(kFrames);
    for (auto _ : state) {
        convert(period, 0.9f, step, format, dither, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::string(format_name(format)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_Convert)->DenseRange(0, 4)->ArgName("format");

}  // namespace
