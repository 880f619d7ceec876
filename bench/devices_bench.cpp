// The device side of the live player, per 1024 frames: the exclusive output's
// conversion of one period of f32 stereo into each of its five device formats
// (with the gain ramp, and dither at 16 bits), and the device reader's fill.
// Run by hand: build/release/bench/devices_bench
#include <benchmark/benchmark.h>

#include <vector>

#include "app/devices/convert.hpp"
#include "app/live/feed.hpp"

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

// The device reader's fill of 1024 frames from a full ring: the copy into the
// device's layout, the statistics, the clock and the wake-up. Its ring holds
// 512 fills and is topped up, untimed, when it runs low.
namespace {

void BM_FeedFill(benchmark::State& state) {
    using namespace corvalune::live;
    const auto channels = static_cast<std::size_t>(state.range(0));
    const bool tapped = state.range(1) != 0;
    constexpr std::size_t kFills = 512;
    auto stats = std::make_shared<Stats>();
    auto ring = std::make_shared<Ring<float>>(2 * kFrames * kFills);
    auto tap = tapped ? std::make_shared<Ring<float>>(2 * kFrames * kFills) : nullptr;
    Feed feed(stats, ring, std::make_shared<Clock>(48000.0, false), std::make_shared<WakeUp>(), tap);
    std::vector<float> source(2 * kFrames * kFills, 0.25f);
    std::vector<float> device(kFrames * channels);
    for (auto _ : state) {
        if (ring->readable() < 2 * kFrames) {
            state.PauseTiming();
            ring->write(source);
            if (tap) tap->release(tap->readable());
            state.ResumeTiming();
        }
        feed.fill(device, channels);
        benchmark::DoNotOptimize(device.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_FeedFill)->Args({2, 0})->Args({6, 0})->Args({2, 1})->ArgNames({"channels", "tap"});

}  // namespace
