// One host block of the live player: HostRender::render of 1024 frames at
// 48 kHz (21.3 ms of sound) with a real three-layer LayerMix at Regular
// quality in piece mode (the plug-in's set-up: hosted, 10 ms delay), playing
// the densest five seconds of a recorded performance. The song's events are
// handed to the host side at their offsets in each block, as the plug-in
// does; two seconds before the passage play unmeasured so that it starts
// with notes sounding. Reported: the mean time of one block, its worst, and
// the mean as a share of the block's 21.3 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/live/player.hpp"
#include "engine/stream/tests/layer_pianos.hpp"

using namespace corvalune;
using namespace corvalune::live;

namespace {

constexpr double kRate = 48000;
constexpr double kPassage = 5.0;
constexpr double kWarmUp = 2.0;

void BM_HostBlockDensePassage(benchmark::State& state) {
    const std::vector<stream::Event> song = stream::pianos::opening("dx555xv9093.mid", 120.0);
    if (song.empty()) {
        state.SkipWithError("the performance could not be read");
        return;
    }
    const double from = std::max(stream::pianos::densest(song, kPassage) - kWarmUp, 0.0);
    auto player = Player::start(stream::pianos::three(kRate, true), 0.01, kHostOutput, 48000);
    if (!player.ok()) {
        state.SkipWithError(player.error().c_str());
        return;
    }
    auto host = (*player)->take_host();
    std::vector<float> left(1024), right(1024);
    std::size_t next = static_cast<std::size_t>(
        std::lower_bound(song.begin(), song.end(), from, [](const stream::Event& e, double t) { return e.time < t; }) -
        song.begin());
    std::uint64_t frame = 0;
    const auto block = [&] {
        const std::uint64_t end = frame + 1024;
        for (; next < song.size(); ++next) {
            const auto at = static_cast<std::uint64_t>((song[next].time - from) * kRate);
            if (at >= end) break;
            host->event(at - std::min(at, frame), song[next].channel, song[next].kind);
        }
        host->render(left, right);
        frame = end;
    };
    while (static_cast<double>(frame) < kWarmUp * kRate) block();

    double worst = 0.0, sum = 0.0;
    std::size_t blocks = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        block();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        worst = std::max(worst, s);
        sum += s;
        ++blocks;
    }
    state.counters["worst_us"] = worst * 1e6;
    state.counters["share_of_block"] = sum / static_cast<double>(blocks) / (1024 / kRate);
    state.counters["voices_at_end"] = static_cast<double>((*player)->stats->sounding_voices.load());
}
BENCHMARK(BM_HostBlockDensePassage)
    ->Iterations(static_cast<benchmark::IterationCount>(kPassage * kRate / 1024))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
