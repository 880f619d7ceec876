#pragma once
// A channel from any number of sending threads to one receiving thread, on
// which neither side ever waits: the receiver is the audio thread, which must
// not block on a lock that a window or transport thread holds.
//
// Two kinds share one pair of ends:
// - `channel` is unbounded: a linked list of nodes. A sender swaps its node
//   in as the newest and then links the previous newest to it; the receiver
//   follows the links from the oldest. A node whose link is not yet written
//   reads as the end for a moment, and the values behind it arrive at the
//   next look. Senders allocate; the receiver frees the nodes it has passed.
// - `bounded_channel` holds at most its capacity, in slots allocated once: a
//   sender claims the next slot by a compare-and-swap on the write count,
//   writes its value and publishes the slot with the slot's own sequence
//   number; the receiver moves values out and hands the slots back. Nobody
//   allocates or frees after the start, so the audio thread can receive
//   from anything that outside input drives. A value that finds the channel
//   full is dropped and counted: a flood costs what it drops, never memory,
//   and the sender is never held up.
// Values must have a default (empty) state, which an emptied node or slot
// keeps.
//
// A send fails once the receiving end is gone. Dropping every sender leaves
// the receiver with what was sent, then empty.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace corvalune::live {

namespace detail {

template <class T>
class ChannelCore {
public:
    virtual ~ChannelCore() = default;
    // False when the value found no room (and was not taken).
    virtual bool push(T& value) = 0;
    virtual bool pop(T& out) = 0;

    std::atomic<bool> receiver_gone{false};
    std::atomic<std::uint64_t> dropped{0};
};

template <class T>
class ListCore final : public ChannelCore<T> {
public:
    ListCore() : newest_(new Node), oldest_(newest_.load()) {}
    ~ListCore() override {
        while (oldest_) delete std::exchange(oldest_, oldest_->next.load(std::memory_order_relaxed));
    }
    ListCore(const ListCore&) = delete;
    ListCore& operator=(const ListCore&) = delete;

    bool push(T& value) override {
        Node* node = new Node{{nullptr}, std::move(value)};
        Node* previous = newest_.exchange(node, std::memory_order_acq_rel);
        previous->next.store(node, std::memory_order_release);
        return true;
    }

    bool pop(T& out) override {
        Node* next = oldest_->next.load(std::memory_order_acquire);
        if (!next) return false;
        out = std::move(next->value);
        next->value = T{};
        delete std::exchange(oldest_, next);
        return true;
    }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        T value{};
    };
    std::atomic<Node*> newest_;  // senders' end
    Node* oldest_;               // receiver's end: an emptied node
};

template <class T>
class RingCore final : public ChannelCore<T> {
public:
    explicit RingCore(std::size_t capacity) : slots_(capacity < 1 ? 1 : capacity) {
        for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
    }
    RingCore(const RingCore&) = delete;
    RingCore& operator=(const RingCore&) = delete;

    // A slot is free for the write numbered w when its sequence is w, and
    // holds that write's value when its sequence is w + 1.
    bool push(T& value) override {
        std::uint64_t w = written_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[w % slots_.size()];
            const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
            if (sequence == w) {
                if (written_.compare_exchange_weak(w, w + 1, std::memory_order_relaxed)) {
                    slot.value = std::move(value);
                    slot.sequence.store(w + 1, std::memory_order_release);
                    return true;
                }
            } else if (sequence < w) {
                return false;  // the receiver has not emptied it: full
            } else {
                w = written_.load(std::memory_order_relaxed);
            }
        }
    }

    bool pop(T& out) override {
        Slot& slot = slots_[read_ % slots_.size()];
        if (slot.sequence.load(std::memory_order_acquire) != read_ + 1) return false;
        out = std::move(slot.value);
        slot.value = T{};
        slot.sequence.store(read_ + slots_.size(), std::memory_order_release);
        ++read_;
        return true;
    }

private:
    struct Slot {
        std::atomic<std::uint64_t> sequence{0};
        T value{};
    };
    std::vector<Slot> slots_;
    alignas(64) std::atomic<std::uint64_t> written_{0};  // senders' claims
    alignas(64) std::uint64_t read_ = 0;                 // the receiver's own
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    // False when the receiving end is gone (or this sender is empty). A value
    // that finds a bounded channel full is dropped and counted, and the send
    // still succeeds: the receiver is there, only too busy.
    bool send(T value) const {
        if (!core_ || core_->receiver_gone.load(std::memory_order_acquire)) return false;
        if (!core_->push(value)) core_->dropped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // Queues the value when the receiver is there and there is room; false
    // otherwise, with the value left with the caller and nothing counted.
    bool try_send(T& value) const {
        return core_ && !core_->receiver_gone.load(std::memory_order_acquire) && core_->push(value);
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

    // Values dropped because the channel was full.
    std::uint64_t dropped() const { return core_ ? core_->dropped.load(std::memory_order_relaxed) : 0; }

private:
    void close() {
        if (core_) core_->receiver_gone.store(true, std::memory_order_release);
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    std::shared_ptr<detail::ChannelCore<T>> core = std::make_shared<detail::ListCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
    std::shared_ptr<detail::ChannelCore<T>> core = std::make_shared<detail::RingCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace corvalune::live
