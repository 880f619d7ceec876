#pragma once
// The host-block benchmarks' common part: the densest seconds of a recorded
// performance handed out block by block as events with their frame offsets,
// after a warm-up so that the passage starts with notes sounding, and the
// timing of one block per iteration, or of every block called at its
// deadline as a host's audio thread calls it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>
#include <vector>

#include "app/live/priority.hpp"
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

// The calling thread at the render thread's real-time priority while it
// lives, as a host's audio thread runs (where the system allows it), then
// back at its own.
class AudioThreadPriority {
public:
    AudioThreadPriority() {
        (void)pthread_getschedparam(pthread_self(), &policy_, &param_);
        live::raise_this_thread(live::Priority::ProAudio);
        int now = 0;
        sched_param p{};
        raised = pthread_getschedparam(pthread_self(), &now, &p) == 0 && now == SCHED_FIFO;
    }
    ~AudioThreadPriority() { (void)pthread_setschedparam(pthread_self(), policy_, &param_); }
    AudioThreadPriority(const AudioThreadPriority&) = delete;
    AudioThreadPriority& operator=(const AudioThreadPriority&) = delete;

    bool raised = false;

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
};

// Paced: calls block() `blocks` times, each at its block's deadline (block k
// at start + k periods, or at once when the one before ran past it), as a
// host's audio thread does, at its priority, all in one iteration. A block
// that takes longer than its period is late: a host would play a dropout.
// Reports the late blocks, those over half the period, the mean and the
// worst time of a block, and the worst processor time of one (which the
// machine's other work does not lengthen).
template <typename Block>
void pace_blocks(benchmark::State& state, double block_seconds, std::size_t blocks, Block&& block) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(block_seconds));
    const auto thread_seconds = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    double worst = 0.0, worst_cpu = 0.0, sum = 0.0;
    std::size_t late = 0, over_half = 0;
    const AudioThreadPriority priority;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now() + period;
        for (std::size_t k = 0; k < blocks; ++k) {
            std::this_thread::sleep_until(start + period * static_cast<Clock::rep>(k));
            const double c0 = thread_seconds();
            const auto t0 = Clock::now();
            block();
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            worst_cpu = std::max(worst_cpu, thread_seconds() - c0);
            worst = std::max(worst, s);
            sum += s;
            if (s > block_seconds) ++late;
            if (s > block_seconds / 2.0) ++over_half;
        }
        state.SetIterationTime(static_cast<double>(blocks) * block_seconds);
    }
    state.counters["late"] = static_cast<double>(late);
    state.counters["over_half"] = static_cast<double>(over_half);
    state.counters["mean_us"] = blocks == 0 ? 0.0 : sum / static_cast<double>(blocks) * 1e6;
    state.counters["worst_us"] = worst * 1e6;
    state.counters["worst_cpu_us"] = worst_cpu * 1e6;
    state.counters["period_us"] = block_seconds * 1e6;
    state.counters["realtime"] = priority.raised ? 1.0 : 0.0;
}

}  // namespace corvalune::bench
