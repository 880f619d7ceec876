// The partitioned convolver on a room-sized response: a stereo pair of 3 s
// responses at 48 kHz (phases 0 and 2, as a room stage builds them), fed
// continuous sound in whole 1024-frame blocks or in pieces. The kernels are
// timed alone as well, to split the cost between transforms and
// multiply-accumulates.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/dsp/conv.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/fft.hpp"
#include "engine/util/random.hpp"

using namespace corvalune;
using stream::conv::Bin;
using stream::conv::Convolver;

namespace {

constexpr double kRate = 48000;
constexpr std::size_t kBlock = 1024;

std::vector<float> decaying_noise(std::size_t n, std::uint64_t seed) {
    SplitMix64 r(seed);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>((2 * r.uniform() - 1) * std::exp(-3.0 * static_cast<double>(i) / kRate));
    }
    return v;
}

// Reports the time per stereo output frame and the multiple of real time.
void report(benchmark::State& state, std::size_t frames_per_iteration) {
    const auto frames = static_cast<double>(frames_per_iteration);
    // Shown in seconds per frame ("115n" is 115 ns).
    state.counters["per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] =
        benchmark::Counter(frames / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

// range(0): piece length (1024 = whole blocks through process); range(1): 1
// for a late stage, 0 for one uniform partitioning; range(2): 1 forces the
// plain kernels.
void BM_StereoRoom(benchmark::State& state) {
    const auto piece = static_cast<std::size_t>(state.range(0));
    const bool late = state.range(1) != 0;
    cpu::force_plain(state.range(2) != 0);
    const std::size_t len = static_cast<std::size_t>(3 * kRate);
    const auto left_ir = decaying_noise(len, 1), right_ir = decaying_noise(len, 2);
    auto left = late ? Convolver::with_late(left_ir, kBlock, 0) : Convolver(left_ir, kBlock);
    auto right = late ? Convolver::with_late(right_ir, kBlock, 2) : Convolver(right_ir, kBlock);
    // Sixteen late periods of input, looped.
    const std::size_t frames = 16 * 8 * kBlock;
    const auto in_l = decaying_noise(frames, 3), in_r = decaying_noise(frames, 4);
    std::vector<float> out_l(kBlock), out_r(kBlock);
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t s = 0; s < kBlock; s += piece) {
            const auto l = std::span<const float>(in_l).subspan(at + s, piece);
            const auto r = std::span<const float>(in_r).subspan(at + s, piece);
            if (piece == kBlock) {
                left.process(l, out_l);
                right.process(r, out_r);
            } else {
                left.process_chunk(l, std::span(out_l).subspan(s, piece));
                right.process_chunk(r, std::span(out_r).subspan(s, piece));
            }
        }
        benchmark::DoNotOptimize(out_l.data());
        benchmark::DoNotOptimize(out_r.data());
        at = (at + kBlock) % frames;
    }
    report(state, kBlock);
    cpu::force_plain(false);
}
BENCHMARK(BM_StereoRoom)
    ->ArgNames({"piece", "late", "plain"})
    ->Args({1024, 1, 0})
    ->Args({128, 1, 0})
    ->Args({1024, 0, 0})
    ->Args({128, 0, 0})
    ->Args({1024, 1, 1})
    ->Args({128, 1, 1});

// One forward and one inverse real transform of 2n points (n + 1 bins), as a
// convolver of block n does per window.
void BM_TransformPair(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto& plan = fft::real_f(2 * n);
    auto time = decaying_noise(2 * n, 5);
    std::vector<Bin> bins(n + 1);
    for (auto _ : state) {
        plan.forward(time, bins);
        plan.inverse(bins, time);
        benchmark::DoNotOptimize(time.data());
    }
}
BENCHMARK(BM_TransformPair)->Arg(1024)->Arg(8192);

// One partition's multiply-accumulate over n + 1 bins.
void BM_Mac(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0)) + 1;
    cpu::force_plain(state.range(1) != 0);
    std::vector<Bin> acc(n), a(n, Bin(0.5f, 0.25f)), b(n, Bin(-0.125f, 1.0f));
    for (auto _ : state) {
        stream::conv::mac(acc, a, b);
        benchmark::DoNotOptimize(acc.data());
    }
    cpu::force_plain(false);
}
BENCHMARK(BM_Mac)->ArgNames({"bins", "plain"})->Args({1024, 0})->Args({8192, 0})->Args({1024, 1})->Args({8192, 1});

// The direct first partition in pieces mode: one output sample.
void BM_Dot(benchmark::State& state) {
    cpu::force_plain(state.range(0) != 0);
    const auto h = decaying_noise(kBlock, 6), x = decaying_noise(kBlock, 7);
    for (auto _ : state) benchmark::DoNotOptimize(stream::conv::dot(h, x));
    cpu::force_plain(false);
}
BENCHMARK(BM_Dot)->ArgName("plain")->Arg(0)->Arg(1);

}  // namespace
