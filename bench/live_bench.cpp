// One host block of the live player: HostRender::render of 1024 frames at
// 48 kHz (21.3 ms of sound) with a real three-layer LayerMix at Regular
// quality in piece mode (the plug-in's set-up: hosted, 10 ms delay), playing
// the densest five seconds of a recorded performance. The song's events are
// handed to the host side at their offsets in each block, as the plug-in
// does; two seconds before the passage play unmeasured so that it starts
// with notes sounding. Reported: the mean time of one block, its worst, and
// the mean as a share of the block's 21.3 ms.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/live/player.hpp"
#include "bench/passage.hpp"
#include "engine/stream/tests/layer_pianos.hpp"

using namespace corvalune;
using namespace corvalune::live;

namespace {

constexpr double kRate = 48000;
constexpr double kPassage = 5.0;
constexpr double kWarmUp = 2.0;

void BM_HostBlockDensePassage(benchmark::State& state) {
    bench::Passage passage("dx555xv9093.mid", 120.0, kPassage, kWarmUp, kRate);
    if (passage.empty()) {
        state.SkipWithError("the performance could not be read");
        return;
    }
    auto player = Player::start(stream::pianos::three(kRate, true), 0.01, kHostOutput, 48000);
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

}  // namespace
