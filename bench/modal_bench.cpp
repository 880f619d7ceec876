// Building the body responses an engine needs at start.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engine/dsp/modal.hpp"

using namespace corvalune;

// The argument sets `count`, 80 or 320. DoNotOptimize keeps each built response from being
// discarded unused.
static void BM_BodyIr(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(dsp::body_ir(48000, count, 1.0, 1.0, 0.2, 7));
}
BENCHMARK(BM_BodyIr)->Arg(80)->Arg(320)->Unit(benchmark::kMillisecond);

static void BM_BodyChannelPair(benchmark::State& state) {
    // A designed soundboard of a few hundred modes, uncached.
    ::setenv("CORVALUNE_NO_CACHE", "1", 1);
    std::vector<BoardMode> board;
    // The mode spacing grows with frequency, 0.4% of f plus 18 Hz, from 50 Hz up to below 6000 Hz:
    // 50, 68.2, 86.47 and so on.
    for (double f = 50; f < 6000; f += 0.004 * f + 18) board.push_back({f, 0.4, 0.5});
    dsp::BodyInputs in;
    in.count = static_cast<std::size_t>(state.range(0));
    in.body = 0.45;
    in.soundboard = 0.5;
    in.width = 1.0;
    in.board = board;
    // Each iteration builds channel 0 and channel 1, so the reported time is for the pair.
    for (auto _ : state) {
        benchmark::DoNotOptimize(dsp::body_channel_ir(in, 0));
        benchmark::DoNotOptimize(dsp::body_channel_ir(in, 1));
    }
    ::unsetenv("CORVALUNE_NO_CACHE");
}
BENCHMARK(BM_BodyChannelPair)->Arg(80)->Arg(320)->Unit(benchmark::kMillisecond);
