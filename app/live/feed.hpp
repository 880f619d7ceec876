#pragma once
// The device reader: every device path (shared output, exclusive output, the
// pacing thread without a device) takes the player's sound through it. A fill
// drains the ring into the device's buffer, keeps the clock and the output
// statistics, copies to the WAV tap, and wakes the render thread. It runs on
// the device's real-time thread: no allocation, no waiting for a lock.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "app/live/ring.hpp"
#include "app/live/shared.hpp"

namespace corvalune::live {

// The render thread waits on it for at most 2 ms; the reader signals it after
// every fill.
struct WakeUp {
    std::mutex lock;
    std::condition_variable signal;
};

class Feed {
public:
    Feed(std::shared_ptr<Stats> stats, std::shared_ptr<Ring<float>> ring, std::shared_ptr<Clock> clock,
         std::shared_ptr<WakeUp> wake, std::shared_ptr<Ring<float>> tap = nullptr)
        : stats_(std::move(stats)),
          ring_(std::move(ring)),
          clock_(std::move(clock)),
          wake_(std::move(wake)),
          tap_(std::move(tap)) {}

    // Fills the whole buffer: buffer.size() / channels frames of interleaved
    // samples, left and right in the first two channels (a mono device gets
    // the left), zeros elsewhere and where the ring runs short.
    void fill(std::span<float> buffer, std::size_t channels);

private:
    std::shared_ptr<Stats> stats_;
    std::shared_ptr<Ring<float>> ring_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<WakeUp> wake_;
    std::shared_ptr<Ring<float>> tap_;
};

}  // namespace corvalune::live
