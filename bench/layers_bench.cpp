// The layer mix's own cost and how it spreads three layers over threads, at
// 48 kHz, with stand-in engines that spend a chosen amount of arithmetic per
// frame (a bank of rotating phasors) instead of real pianos:
//   - Overhead: three engines that write a constant, so only the mix counts:
//     whole blocks (two threads created per block) and pieces of 128 on the
//     process's layer pool.
//   - Load: three engines of about a tenth of real time each, in whole blocks,
//     and in pieces of 128 on pools of 0 to 3 threads (0: the caller renders
//     everything).
//   - Pianos: three layers of real engines at Regular quality (unison with a
//     room, an octave up 12 ms later at -6 dB with another room, the two
//     sharing one hall; an octave down at -3 dB, dry) playing the first 30 s
//     of a recorded performance: whole blocks (three threads: the caller and
//     one per later layer), pieces of 1024 all on the caller (one thread), and
//     pieces of 128 on pools of 0, 1 and 2 threads (one to three threads with
//     the caller). The time is the render alone, not the engine build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "engine/stream/layer_pool.hpp"
#include "engine/stream/layers.hpp"
#include "engine/stream/tests/layer_pianos.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/dmath.hpp"

using namespace corvalune;
using namespace corvalune::stream;

namespace {

constexpr double kRate = 48000;

// Sounds forever; each frame advances `phasors` rotating phasors.
class Busy final : public Engine {
public:
    explicit Busy(std::size_t phasors, float step) : state_(phasors, {1.0f, 0.0f}) {
        for (std::size_t i = 0; i < phasors; ++i) {
            const double w = 0.001 * static_cast<double>(i + 1) * step;
            turn_.emplace_back(static_cast<float>(dm::cos(w)), static_cast<float>(dm::sin(w)));
        }
    }
    void event(std::size_t, EventKind) override {}
    void process(std::span<float> left, std::span<float> right) override { render(left, right, kBlock); }
    bool pieces() override { return true; }
    void process_piece(std::span<float> left, std::span<float> right) override {
        render(left, right, std::min(left.size(), kBlock));
    }
    bool idle() const override { return false; }
    std::size_t active_voices() const override { return 1; }
    void prefetch(std::uint8_t, std::uint8_t) override {}
    Parts take_parts() override { return {}; }
    Parts last_piece() const override { return {}; }

private:
    void render(std::span<float> left, std::span<float> right, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (std::size_t i = 0; i < state_.size(); ++i) {
                state_[i] *= turn_[i];
                sum += state_[i].imag();
            }
            left[j] = 0.01f * sum;
            right[j] = 0.01f * sum;
        }
        for (auto& s : state_) s /= std::abs(s);  // keep the phasors on the unit circle
    }
    std::vector<std::complex<float>> state_, turn_;
};

std::unique_ptr<LayerMix> three_layers(std::size_t phasors) {
    auto mix = std::make_unique<LayerMix>(kRate);
    for (std::size_t s = 0; s < 3; ++s)
        mix->set(s, std::make_unique<Busy>(phasors, static_cast<float>(s + 1)),
                 {.level = -3.0f * static_cast<float>(s), .channels = 0xFFFF});
    return mix;
}

void run(benchmark::State& state, LayerMix& mix, std::size_t piece) {
    std::vector<float> left(kBlock), right(kBlock);
    const std::span<float> l(left.data(), piece), r(right.data(), piece);
    for (auto _ : state) {
        for (std::size_t at = 0; at < kBlock; at += piece) {
            if (piece == kBlock) {
                mix.process(left, right);
            } else {
                mix.process_piece(l, r);
            }
        }
        benchmark::DoNotOptimize(left.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(kBlock) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

// Phasors for about a tenth of real time per engine on one core (some 2 ms a
// block), the order of a piano layer with a few dozen voices.
constexpr std::size_t kLoad = 1536;

void BM_OverheadWholeBlocks(benchmark::State& state) {
    auto mix = three_layers(0);
    run(state, *mix, kBlock);
}
BENCHMARK(BM_OverheadWholeBlocks)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OverheadPieces128(benchmark::State& state) {
    auto mix = three_layers(0);
    mix->pieces();
    run(state, *mix, 128);
}
BENCHMARK(BM_OverheadPieces128)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OneEngineAlone(benchmark::State& state) {
    LayerMix mix(kRate);
    mix.set(0, std::make_unique<Busy>(kLoad, 1.0f), {});
    run(state, mix, kBlock);
}
BENCHMARK(BM_OneEngineAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoadWholeBlocks(benchmark::State& state) {
    auto mix = three_layers(kLoad);
    run(state, *mix, kBlock);
}
BENCHMARK(BM_LoadWholeBlocks)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoadPieces128(benchmark::State& state) {
    layers::LayerPool pool(static_cast<std::size_t>(state.range(0)));
    auto mix = three_layers(kLoad);
    mix->use_pool(pool);
    mix->pieces();
    run(state, *mix, 128);
}
BENCHMARK(BM_LoadPieces128)->ArgName("pool")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// range(0): 0 whole blocks; 1 pieces of 1024 on the caller alone; 2 + w
// pieces of 128 on a pool of w threads.
void BM_ThreeLayerPianos(benchmark::State& state) {
    const std::vector<Event> events = pianos::opening("wq296df7434.mid", 30.0);
    if (events.empty()) std::abort();
    const auto mode = state.range(0);
    const std::size_t piece = mode >= 1 ? (mode == 1 ? kBlock : 128) : kBlock;
    layers::LayerPool pool(mode >= 2 ? static_cast<std::size_t>(mode - 2) : 0);
    const std::size_t frames = num::saturate<std::size_t>((events.back().time + 1.0) * kRate);
    std::vector<float> left(kBlock), right(kBlock);
    for (auto _ : state) {
        auto mix = pianos::three(kRate, mode >= 1);
        mix->use_pool(pool);
        const auto start = std::chrono::steady_clock::now();
        std::size_t next = 0;
        for (std::size_t at = 0; at < frames; at += piece) {
            for (; next < events.size(); ++next) {
                const auto frame = num::round_saturate<std::size_t>(events[next].time * kRate);
                if (frame >= at + piece) break;
                mix->event_on(frame - at, events[next].channel, events[next].kind);
            }
            if (mode == 0) {
                mix->process(left, right);
            } else {
                mix->process_piece(std::span(left).first(piece), std::span(right).first(piece));
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["rt_factor"] = static_cast<double>(frames) / kRate / seconds;
    }
    const char* const labels[] = {"whole blocks, 3 threads", "pieces of 1024, 1 thread", "pieces of 128, 1 thread",
                                  "pieces of 128, 2 threads", "pieces of 128, 3 threads"};
    state.SetLabel(labels[mode]);
}
BENCHMARK(BM_ThreeLayerPianos)->DenseRange(0, 4)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
