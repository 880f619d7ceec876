#pragma once
// A channel for one answer: a worker thread sends a value once, the GUI thread
// polls for it without waiting. The first value sent is the answer; later
// sends are ignored. A receiver dropped early lets the answer go nowhere.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvalune::desktop {

namespace detail {

template <typename T>
struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool sent = false;
};

}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

    // Gives the answer; false when one was given before.
    bool send(T value) const {
        {
            const std::lock_guard lock(slot_->mutex);
            if (slot_->sent) return false;
            slot_->value = std::move(value);
            slot_->sent = true;
        }
        slot_->ready.notify_all();
        return true;
    }

private:
    std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

    // The answer when it has come and was not taken yet; none otherwise.
    // Never waits.
    std::optional<T> try_receive() {
        const std::lock_guard lock(slot_->mutex);
        return take();
    }

    // Waits at most `timeout` for the answer.
    std::optional<T> receive_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(slot_->mutex);
        slot_->ready.wait_for(lock, timeout, [&] { return slot_->sent; });
        return take();
    }

private:
    std::optional<T> take() {
        std::optional<T> out;
        out.swap(slot_->value);
        return out;
    }

    std::shared_ptr<detail::Slot<T>> slot_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> answer_channel() {
    auto slot = std::make_shared<detail::Slot<T>>();
    return {Sender<T>(slot), Receiver<T>(slot)};
}

}  // namespace corvalune::desktop
