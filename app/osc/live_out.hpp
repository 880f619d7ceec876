#pragma once
// Live note routing: the MIDI messages that the link receives can go, each at
// its due instant, to a sink instead of the player's render side.
//
// A router thread per sink holds each message until it is due and then hands
// its three bytes to the sink; it alone calls the sink. Closing the router
// (routing switched off or to a new sink, or the link dropped) lets go of
// every pedal and key on all sixteen channels of its sink before it ends.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/osc/mailbox.hpp"

namespace corvalune::osc {

using MidiBytes = std::array<std::uint8_t, 3>;
// Takes three MIDI bytes (status with channel, data 1, data 2). Called only
// from the router thread.
using Sink = std::function<void(const MidiBytes&)>;
using Instant = std::chrono::steady_clock::time_point;

struct RouterMessage {
    Instant due;
    MidiBytes bytes{};
};

// Messages waiting for their due instant are bounded: the router's channel
// and its own list hold this many each; further messages are dropped and
// counted.
inline constexpr std::size_t kMaxRouted = 4096;

// An empty router wakes this often to look for due messages.
inline constexpr std::chrono::milliseconds kRouterIdle{200};

// The routing state shared by the link and its receive thread.
class LiveOut {
public:
    // dropped counts the messages no router could take.
    explicit LiveOut(std::shared_ptr<std::atomic<std::uint64_t>> dropped) : dropped_(std::move(dropped)) {}
    ~LiveOut();
    LiveOut(const LiveOut&) = delete;
    LiveOut& operator=(const LiveOut&) = delete;

    // Read without the lock by the receive thread; false while routers swap,
    // so a message arriving then goes to the render side.
    bool routing() const { return routing_.load(std::memory_order_acquire); }

    // Switches routing to a new router for sink, or off without one. A router
    // already running is closed first and sends its closing messages.
    void route(std::optional<Sink> sink);

    // Hands a message to the router, if there is one.
    void send(Instant due, const MidiBytes& bytes);

private:
    void close_router();

    std::atomic<bool> routing_{false};
    std::mutex mutex_;
    std::shared_ptr<Mailbox<RouterMessage>> router_;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

}  // namespace corvalune::osc
