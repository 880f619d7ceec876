#pragma once
// An unbounded channel from any number of sending threads to one receiving
// thread, on which neither side ever waits: the receiver is the audio thread,
// which must not block on a lock that a window or transport thread holds.
//
// A linked list of nodes: a sender swaps its node in as the newest and then
// links the previous newest to it; the receiver follows the links from the
// oldest. A node whose link is not yet written reads as the end for a moment,
// and the values behind it arrive at the next look. Senders allocate; the
// receiver frees the nodes it has passed. Values must have a default (empty)
// state, which the emptied node keeps.
//
// A send fails once the receiving end is gone. Dropping every sender leaves
// the receiver with what was sent, then empty.
#include <atomic>
#include <memory>
#include <utility>

namespace corvalune::live {

namespace detail {

template <class T>
class ChannelCore {
public:
    ChannelCore() : newest_(new Node), oldest_(newest_.load()) {}
    ~ChannelCore() {
        while (oldest_) delete std::exchange(oldest_, oldest_->next.load(std::memory_order_relaxed));
    }
    ChannelCore(const ChannelCore&) = delete;
    ChannelCore& operator=(const ChannelCore&) = delete;

    void push(T value) {
        Node* node = new Node{{nullptr}, std::move(value)};
        Node* previous = newest_.exchange(node, std::memory_order_acq_rel);
        previous->next.store(node, std::memory_order_release);
    }

    bool pop(T& out) {
        Node* next = oldest_->next.load(std::memory_order_acquire);
        if (!next) return false;
        out = std::move(next->value);
        next->value = T{};
        delete std::exchange(oldest_, next);
        return true;
    }

    std::atomic<bool> receiver_gone{false};

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        T value{};
    };
    std::atomic<Node*> newest_;  // senders' end
    Node* oldest_;               // receiver's end: an emptied node
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    // False when the receiving end is gone (or this sender is empty).
    bool send(T value) const {
        if (!core_ || core_->receiver_gone.load(std::memory_order_acquire)) return false;
        core_->push(std::move(value));
        return true;
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        core_ = std::move(other.core_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Takes the oldest value when one is there; never waits.
    bool try_receive(T& out) { return core_ && core_->pop(out); }

private:
    void close() {
        if (core_) core_->receiver_gone.store(true, std::memory_order_release);
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace corvalune::live
