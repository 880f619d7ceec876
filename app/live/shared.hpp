#pragma once
// What the live player's threads share: the audio clock, the statistics and
// live settings, and the velocity map. The player makes one of each and hands
// them out as shared pointers. Every field another thread reads is an atomic;
// single-writer fields are stored with relaxed ordering, which gives readers a
// whole word without any ordering promise beyond it.
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/stream/event.hpp"
#include "engine/stream/parts.hpp"

namespace corvalune::live {

// An f32 kept as its bit pattern, so that it can be raised with a
// compare-and-swap. Raising compares bit patterns, which orders values only
// when they are never negative (peaks and reductions).
class AtomicFloat {
public:
    AtomicFloat() : AtomicFloat(0.0f) {}
    explicit AtomicFloat(float v) : bits_(std::bit_cast<std::uint32_t>(v)) {}
    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
    void store(float v) { bits_.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }
    float exchange(float v) {
        return std::bit_cast<float>(bits_.exchange(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed));
    }
    // Raises the value to v when v is larger (v ≥ 0).
    void raise(float v) {
        const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
        std::uint32_t seen = bits_.load(std::memory_order_relaxed);
        while (b > seen && !bits_.compare_exchange_weak(seen, b, std::memory_order_relaxed)) {
        }
    }

private:
    std::atomic<std::uint32_t> bits_;
};

// Raises an atomic counter to v when v is larger.
inline void raise_to(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    std::uint64_t seen = a.load(std::memory_order_relaxed);
    while (v > seen && !a.compare_exchange_weak(seen, v, std::memory_order_relaxed)) {
    }
}

// The audio clock: written by the side that consumes sound (the device reader,
// or the host side), read by everything that stamps live events.
//
// Silence that a device plays because the ring ran dry counts as played time:
// the clock moves with the output whatever the render side manages, so a
// stalled render never stamps every later event at one instant. The render
// side learns of that silence from `silent` and moves its own clock on by as
// much, so the two keep in step.
class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;

    Clock(double rate, bool hosted) : start(std::chrono::steady_clock::now()), rate(rate), hosted(hosted) {}

    const Instant start;
    // Frames consumed: played by the device (silence for want of sound
    // included), or rendered for the host.
    std::atomic<std::uint64_t> frames{0};
    // Of those, frames of silence played because the ring ran dry.
    std::atomic<std::uint64_t> silent{0};
    // Nanoseconds from start, and frames, at the last update.
    std::atomic<std::uint64_t> nanos_at{0};
    std::atomic<std::uint64_t> frames_at{0};
    const double rate;
    const bool hosted;

    // Nanoseconds from start to now (0 should now come before start).
    std::uint64_t nanos_now() const;

    // The current sample position: frames when hosted, otherwise the last
    // update carried forward by the time elapsed since it.
    std::uint64_t position() const { return position_at(nanos_now()); }
    // The same for a given moment, in nanoseconds from start. A moment before
    // the last update (a read racing an update) adds nothing.
    std::uint64_t position_at(std::uint64_t nanos) const;

    // Counts `added` frames consumed, `silence` of them for want of sound,
    // then stamps the update.
    void advance(std::uint64_t added, std::uint64_t silence = 0);
};

// What the renderer measured over its last period of at least a second.
struct Timing {
    stream::Parts parts{};
    std::uint64_t limiter_ns = 0;
    std::uint64_t most_engines = 0;
    std::uint64_t load = 0;  // thousandths
    double span = 0.0;       // seconds of sound measured
    double worst = 0.0;      // largest load of one stretch
    stream::Parts worst_parts{};
    std::uint64_t worst_frames = 0;
    float reduction = 0.0f;  // deepest limiter reduction, dB
    bool timed = false;
};

// Statistics and live settings between the render side, the output back-ends
// and the window.
struct Stats {
    Stats() { dropout_frames.reserve(kDropoutsKept); }

    static constexpr std::size_t kDropoutsKept = 4096;

    std::array<AtomicFloat, 16> levels_db;
    // Device frame positions of dropouts; guarded by dropouts_lock, capacity
    // reserved at start so the device reader never allocates.
    std::mutex dropouts_lock;
    std::vector<std::uint64_t> dropout_frames;
    std::atomic<std::uint64_t> sounding_voices{0};
    std::atomic<std::uint64_t> load_per_mille{0};
    std::atomic<std::uint64_t> dropouts{0};
    std::atomic<std::uint64_t> late_events{0};
    // Timed events and commands dropped because the render side's queues were
    // full (a flood of them); written by the renderer.
    std::atomic<std::uint64_t> dropped_events{0};
    // Note-ons the engines dropped because their notes could not be built in
    // time (a flood of them); written by the renderer.
    std::atomic<std::uint64_t> dropped_notes{0};
    // Note-ons the engines started a voice for; with dropped_notes, every
    // note-on the engines took. Written by the renderer.
    std::atomic<std::uint64_t> started_notes{0};
    std::atomic<std::uint64_t> ringing{0};
    // The renderer's last published timing record, guarded by timing_lock,
    // which the renderer only ever tries.
    std::mutex timing_lock;
    std::optional<Timing> timing;
    std::atomic<std::uint64_t> frames_asked{0};
    std::atomic<std::uint64_t> callbacks{0};
    std::atomic<std::uint64_t> largest_callback{0};
    std::atomic<std::uint64_t> rendered_frames{0};
    std::atomic<std::uint64_t> recorded_frames{0};
    AtomicFloat peak_left, peak_right;  // the window swaps them with 0
    AtomicFloat volume_db;
    AtomicFloat reduction_db;
    std::atomic<bool> started{false};
    std::atomic<std::uint8_t> record_state{0};  // 0 idle, 1 armed, 2 recording
};

// The velocity map: the output velocity for each input velocity, and a record
// of the last mapped note-on (low 16 bits: input × 256 + output; the bits
// above count mapped note-ons, wrapping).
struct Velocities {
    Velocities();

    std::array<std::atomic<std::uint8_t>, 128> map;
    std::atomic<std::uint32_t> last{0};
    // The transport and the OSC link map only while this is set.
    std::atomic<bool> on{false};

    // A note-on with velocity v > 0 comes back with map[v mod 128] and is
    // recorded; everything else comes back unchanged.
    stream::EventKind apply(stream::EventKind event);
};

}  // namespace corvalune::live
