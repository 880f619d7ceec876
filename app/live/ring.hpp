#pragma once
// A lock-free ring between exactly one producing and one consuming thread,
// holding exactly its capacity (no slot is kept free): the player's sample
// ring must hold twice the delay plus a fixed margin, and the key display
// 16384 entries, no more, no fewer.
//
// Each side owns one counter of values moved since the start and publishes it
// with release ordering; the other side reads it with acquire, so a value is
// complete before it is seen. Counters never wrap in practice (64 bits).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace corvalune::live {

template <class T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)), capacity_(capacity) {}
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    std::size_t capacity() const { return capacity_; }

    // ---- producer ----

    std::size_t free_space() const {
        const std::uint64_t used = written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire);
        return capacity_ - static_cast<std::size_t>(used);
    }

    bool push(const T& value) {
        if (free_space() == 0) return false;
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        slots_[static_cast<std::size_t>(w % capacity_)] = value;
        written_.store(w + 1, std::memory_order_release);
        return true;
    }

    // Appends as many leading values as fit; returns how many.
    std::size_t write(std::span<const T> values) {
        const std::size_t count = std::min(values.size(), free_space());
        if (count == 0) return 0;
        const std::uint64_t w = written_.load(std::memory_order_relaxed);
        const std::size_t at = static_cast<std::size_t>(w % capacity_);
        const std::size_t first = std::min(count, capacity_ - at);
        std::copy_n(values.begin(), first, slots_.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(first), count - first, slots_.begin());
        written_.store(w + count, std::memory_order_release);
        return count;
    }

    // ---- consumer ----

    std::size_t readable() const {
        return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                        read_.load(std::memory_order_relaxed));
    }

    bool pop(T& out) {
        if (readable() == 0) return false;
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        out = std::move(slots_[static_cast<std::size_t>(r % capacity_)]);
        read_.store(r + 1, std::memory_order_release);
        return true;
    }

    // The oldest `count` values (count ≤ readable()) in at most two pieces,
    // where the ring wraps; they stay in place until released.
    std::pair<std::span<const T>, std::span<const T>> peek(std::size_t count) const {
        if (count == 0) return {};
        const std::uint64_t r = read_.load(std::memory_order_relaxed);
        const std::size_t at = static_cast<std::size_t>(r % capacity_);
        const std::size_t first = std::min(count, capacity_ - at);
        return {std::span<const T>(slots_.data() + at, first), std::span<const T>(slots_.data(), count - first)};
    }

    // Hands the oldest `count` values back to the producer.
    void release(std::size_t count) {
        read_.store(read_.load(std::memory_order_relaxed) + count, std::memory_order_release);
    }

private:
    std::vector<T> slots_;
    std::size_t capacity_;
    alignas(64) std::atomic<std::uint64_t> written_{0};  // producer's counter
    alignas(64) std::atomic<std::uint64_t> read_{0};     // consumer's counter
};

}  // namespace corvalune::live
