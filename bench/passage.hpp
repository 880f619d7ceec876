#pragma once
// The host-block benchmarks' common part: the densest seconds of a recorded
// performance handed out block by block as events with their frame offsets,
// after a warm-up so that the passage starts with notes sounding, and the
// timing of one block per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/stream/tests/layer_pianos.hpp"

namespace corvalune::bench {

class Passage {
public:
    // The `length` seconds with the most note-ons among the events of the
    // fixture's first `within` seconds, preceded by `warm_up` seconds.
    Passage(const char* fixture, double within, double length, double warm_up, double rate)
        : song_(stream::pianos::opening(fixture, within)), rate_(rate) {
        from_ = std::max(stream::pianos::densest(song_, length) - warm_up, 0.0);
        next_ = static_cast<std::size_t>(
            std::lower_bound(song_.begin(), song_.end(), from_,
                             [](const stream::Event& e, double t) { return e.time < t; }) -
            song_.begin());
    }

    bool empty() const { return song_.empty(); }

    // Hands each event of the next `frames` to event(offset, event), the
    // offset counted from the block's first frame.
    template <typename Event>
    void block(std::uint64_t frames, Event&& event) {
        const std::uint64_t end = frame_ + frames;
        for (; next_ < song_.size(); ++next_) {
            const auto at = static_cast<std::uint64_t>((song_[next_].time - from_) * rate_);
            if (at >= end) break;
            event(at - std::min(at, frame_), song_[next_]);
        }
        frame_ = end;
    }

    double seconds() const { return static_cast<double>(frame_) / rate_; }

private:
    std::vector<stream::Event> song_;
    double rate_;
    double from_ = 0.0;
    std::size_t next_ = 0;
    std::uint64_t frame_ = 0;
};

// Times block() once per iteration and reports the worst block and the mean
// as a share of the block's `block_seconds`.
template <typename Block>
void time_blocks(benchmark::State& state, double block_seconds, Block&& block) {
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
    state.counters["share_of_block"] = blocks == 0 ? 0.0 : sum / static_cast<double>(blocks) / block_seconds;
}

}  // namespace corvalune::bench
