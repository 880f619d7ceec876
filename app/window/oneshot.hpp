#pragma once
// A channel that carries one value from a worker thread to the window: the
// worker sends once, the window looks once per frame without waiting. A send
// after the window has dropped its end fails, and the value then goes on the
// sender's thread.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvalune::live {

namespace detail {
template <typename T>
struct OneshotState {
    std::mutex lock;
    std::optional<T> value;
    bool receiver_gone = false;
    bool sender_gone = false;
};
}  // namespace detail

template <typename T>
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    // A sender dropped without sending closes the channel.
    ~OneshotSender() { leave(); }

    // Hands the value over; false (the value destroyed here) when the
    // receiving end is gone or a value was sent already.
    bool send(T value) {
        {
            const std::lock_guard hold(state_->lock);
            if (!state_->receiver_gone && !state_->value) {
                state_->value.emplace(std::move(value));
                return true;
            }
        }
        return false;  // value goes out of scope here, outside the lock
    }

private:
    void leave() {
        if (!state_) return;
        const std::lock_guard hold(state_->lock);
        state_->sender_gone = true;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { close(); }

    // The value when it has arrived, never waiting.
    std::optional<T> try_receive() {
        std::optional<T> out;
        if (!state_) return out;
        const std::lock_guard hold(state_->lock);
        out.swap(state_->value);
        return out;
    }

    // The sender has gone without sending: no value will ever come.
    bool closed() {
        if (!state_) return true;
        const std::lock_guard hold(state_->lock);
        return state_->sender_gone && !state_->value;
    }

private:
    void close() {
        if (!state_) return;
        std::optional<T> left;
        {
            const std::lock_guard hold(state_->lock);
            state_->receiver_gone = true;
            left.swap(state_->value);
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace corvalune::live
