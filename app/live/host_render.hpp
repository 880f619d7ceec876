#pragma once
// The player's host side: the renderer as the host's audio thread drives it.
// The host hands over each block's events with their frame offsets, then asks
// for the block's frames; blocks of any length are rendered in chunks of at
// most 1024 frames. Events sound one fixed delay after their offset, which
// the host is told as latency together with the limiter's look-ahead.
#include <cstdint>
#include <memory>
#include <span>

#include "app/live/renderer.hpp"
#include "app/live/shared.hpp"

namespace corvalune::live {

class HostRender {
public:
    HostRender(std::unique_ptr<Renderer> renderer, std::shared_ptr<Clock> clock,
               std::shared_ptr<Velocities> velocities, std::uint64_t delay);

    // An event at a frame offset inside the coming host block. Note-on
    // velocities are mapped here, the one place the host's velocities are.
    void event(std::uint64_t offset, std::uint8_t channel, stream::EventKind event);

    // Fills left.size() frames of both (right holds at least as many).
    void render(std::span<float> left, std::span<float> right);

    // Frames between an event's offset and its sound: the delay and the
    // limiter's look-ahead.
    std::uint64_t latency() const { return delay_ + renderer_->lookahead(); }

    std::uint64_t delay() const { return delay_; }
    Renderer& renderer() { return *renderer_; }

private:
    std::unique_ptr<Renderer> renderer_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<Velocities> velocities_;
    std::uint64_t delay_;
};

}  // namespace corvalune::live
