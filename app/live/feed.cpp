/*
 * Fills a device buffer from the ring, zero-fills any shortfall, and records callbacks, dropouts
 * and where they happened. It also mirrors the sound into the optional tap, then advances the
 * clock and wakes the render thread.
 */
#include "app/live/feed.hpp"

#include <algorithm>

namespace corvalune::live {

void Feed::fill(std::span<float> buffer, std::size_t channels) {
    channels = std::max<std::size_t>(channels, 1);
    const std::size_t n = buffer.size() / channels;

    // The first two callbacks are often odd sizes while a device starts.
    if (stats_->callbacks.fetch_add(1, std::memory_order_relaxed) >= 2) raise_to(stats_->largest_callback, n);

    // The ring holds interleaved pairs: with n = 512 and 600 readable samples, m = 300 frames are
    // copied and 212 stay silent.
    const std::size_t m = std::min(n, ring_->readable() / 2);
    auto [first, second] = ring_->peek(2 * m);
    // peek may split at the ring's wrap; indices past the first span continue in the second.
    const auto sample = [&](std::size_t k) { return k < first.size() ? first[k] : second[k - first.size()]; };
    for (std::size_t i = 0; i < m; ++i) {
        const float l = sample(2 * i), r = sample(2 * i + 1);
        float* frame = buffer.data() + i * channels;
        frame[0] = l;
        if (channels >= 2) {
            frame[1] = r;
            std::fill(frame + 2, frame + channels, 0.0f);
        }
    }
    ring_->release(2 * m);
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(m * channels), buffer.end(), 0.0f);

    const std::uint64_t asked_before = stats_->frames_asked.fetch_add(n, std::memory_order_relaxed);
    if (m < n && stats_->started.load(std::memory_order_relaxed)) {
        stats_->dropouts.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock lock(stats_->dropouts_lock, std::try_to_lock);
        auto& list = stats_->dropout_frames;
        // The capacity bound keeps push_back from allocating, and try_to_lock skips the record
        // rather than wait.
        if (lock.owns_lock() && list.size() < std::min(list.capacity(), Stats::kDropoutsKept))
            list.push_back(asked_before + m);
    }

    if (tap_) {
        std::size_t room = tap_->free_space();
        // Rounding room down to even keeps whole left-right pairs; on a mono device the one
        // channel is copied as both.
        room -= room % 2;
        const std::size_t count = std::min(room, 2 * n);
        for (std::size_t k = 0; k < count; ++k)
            tap_->push(buffer[(k / 2) * channels + std::min(k % 2, channels - 1)]);
    }

    // The silence played counts as time played.
    clock_->advance(n, n - m);
    wake_->signal.notify_one();
}

}  // namespace corvalune::live
