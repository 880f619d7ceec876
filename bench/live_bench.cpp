// The live player's host side: HostRender::render at 48 kHz, as the plug-in
// and the stand-alone player drive it, playing the densest five seconds of a
// recorded performance. The song's events are handed to the host side at
// their offsets in each block; two seconds before the passage play
// unmeasured so that it starts with notes sounding.
// - BM_HostBlockDensePassage: one 1024-frame host block (21.3 ms of sound)
//   with a real three-layer LayerMix at Regular quality in piece mode
//   (hosted, 10 ms delay), back to back; the mean time of one block, its
//   worst, and the mean as a share of the block's 21.3 ms.
// - BM_HostPacedDensePassage/<frames>: one piano at Final quality (the
//   default preset, hosted, 10 ms delay: what the plug-in and the live
//   player play), the densest passage of the densest performance, blocks of
//   128, 256 and 512 frames, each rendered at its block's deadline as an
//   audio thread renders it; the late blocks (slower than their period: a
//   dropout), the blocks over half the period, the mean and the worst.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "app/live/player.hpp"
#include "bench/passage.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/synth_engine.hpp"
#include "engine/stream/tests/layer_pianos.hpp"

using namespace corvalune;
using namespace corvalune::live;

namespace {

constexpr double kRate = 48000;
constexpr double kPassage = 5.0;
constexpr double kWarmUp = 2.0;
constexpr double kDelay = 0.01;

void BM_HostBlockDensePassage(benchmark::State& state) {
    bench::Passage passage("dx555xv9093.mid", 120.0, kPassage, kWarmUp, kRate);
    if (passage.empty()) {
        state.SkipWithError("the performance could not be read");
        return;
    }
    auto player = Player::start(stream::pianos::three(kRate, true), kDelay, kHostOutput, 48000);
    if (!player.ok()) {
        state.SkipWithError(player.error().c_str());
        return;
    }
    auto host = (*player)->take_host();
    std::vector<float> left(1024), right(1024);
    const auto block = [&] {
        passage.block(1024, [&](std::uint64_t offset, const stream::Event& e) { host->event(offset, e.channel, e.kind); });
        host->render(left, right);
    };
    while (passage.seconds() < kWarmUp) block();
    bench::time_blocks(state, 1024 / kRate, block);
    state.counters["voices_at_end"] = static_cast<double>((*player)->stats->sounding_voices.load());
}
BENCHMARK(BM_HostBlockDensePassage)
    ->Iterations(static_cast<benchmark::IterationCount>(kPassage * kRate / 1024))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_HostPacedDensePassage(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    bench::Passage passage("wq296df7434.mid", 1e9, kPassage, kWarmUp, kRate);
    if (passage.empty()) {
        state.SkipWithError("the performance could not be read");
        return;
    }
    auto mix = std::make_unique<stream::LayerMix>(kRate);
    mix->pieces();
    // The player starts the piano's prefetch workers, as its sound threads.
    mix->set(0, std::make_unique<stream::SynthEngine>(params::preset("default").value(), kRate, QualityLevel::Final, 1),
             {});
    auto player = Player::start(std::move(mix), kDelay, kHostOutput, 48000);
    if (!player.ok()) {
        state.SkipWithError(player.error().c_str());
        return;
    }
    auto host = (*player)->take_host();
    std::vector<float> left(frames), right(frames);
    const auto block = [&] {
        passage.block(frames, [&](std::uint64_t offset, const stream::Event& e) { host->event(offset, e.channel, e.kind); });
        host->render(left, right);
    };
    while (passage.seconds() < kWarmUp) block();
    bench::pace_blocks(state, static_cast<double>(frames) / kRate, static_cast<std::size_t>(kPassage * kRate) / frames,
                       block);
}
BENCHMARK(BM_HostPacedDensePassage)->Arg(128)->Arg(256)->Arg(512)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
