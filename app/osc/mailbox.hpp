#pragma once
// A bounded queue between threads, any number of senders and one receiver.
//
// Everything the link takes in from the network waits in one of these, so a
// flood of datagrams on the local port fills a queue and is then dropped,
// never growing memory without end. Closing the mailbox (the sending side has
// gone) wakes a waiting receiver.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace corvalune::osc {

template <typename T>
class Mailbox {
public:
    explicit Mailbox(std::size_t capacity) : capacity_(capacity) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    // False, and the item dropped, when the mailbox is full or closed.
    bool push(T item) {
        {
            const std::lock_guard lock(mutex_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // The oldest item, or none at once when there is none.
    std::optional<T> try_take() {
        const std::lock_guard lock(mutex_);
        return pop();
    }

    // What a receiver that waits gets: an item, nothing by the deadline, or
    // the news that the senders have gone (items left are not handed out).
    enum class Wait : unsigned char { item, timeout, closed };
    template <typename Clock, typename Duration>
    Wait take_until(std::chrono::time_point<Clock, Duration> deadline, T& out) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
        if (closed_) return Wait::closed;
        std::optional<T> item = pop();
        if (!item) return Wait::timeout;
        out = std::move(*item);
        return Wait::item;
    }

    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    std::optional<T> pop() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        return item;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace corvalune::osc
