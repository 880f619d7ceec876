/*
 * Schedules host events at absolute sample times and renders each host block in chunks of up to
 * kBlock, copying a chunk out before done() and then advancing the shared clock by the whole
 * block.
 */
#include "app/live/host_render.hpp"

#include <algorithm>

#include "engine/util/fatal.hpp"

namespace corvalune::live {

HostRender::HostRender(std::unique_ptr<Renderer> renderer, std::shared_ptr<Clock> clock,
                       std::shared_ptr<Velocities> velocities, const std::uint64_t delay)
    : renderer_(std::move(renderer)), clock_(std::move(clock)), velocities_(std::move(velocities)), delay_(delay) {}

void HostRender::event(const std::uint64_t offset, const std::uint8_t channel, const stream::EventKind event) {
    // With offset 10, 48000 frames already rendered and a delay of 256, the event is scheduled at
    // 48266.
    renderer_->schedule(offset + renderer_->total() + delay_, channel, velocities_->apply(event));
}

void HostRender::render(std::span<float> left, std::span<float> right) {
    const std::size_t n = left.size();
    if (right.size() < n) fatal("the host's right buffer is shorter than its left");
    renderer_->take();
    renderer_->stats().callbacks.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t index = 0; index < n; index += stream::kBlock) {
        // A 2500-frame host block renders as chunks of 1024, 1024 and 452.
        const std::size_t c = std::min(n - index, stream::kBlock);
        renderer_->render(c);
        std::copy_n(renderer_->out_left().begin(), c, left.begin() + static_cast<std::ptrdiff_t>(index));
        std::copy_n(renderer_->out_right().begin(), c, right.begin() + static_cast<std::ptrdiff_t>(index));
        renderer_->done(c);
    }
    clock_->advance(n);
}

}  // namespace corvalune::live
