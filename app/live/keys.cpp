/*
 * Carries key and pedal entries from the renderer to the window. send pushes into the ring without
 * waiting, and at drains the ring into a queue and applies each entry due by the asked time to a
 * running view.
 */
#include "app/live/keys.hpp"

namespace corvalune::live {

void Keys::send(const KeyEntry& entry) {
    // A sender that finds the lock taken drops the entry rather than wait.
    std::unique_lock lock(sender_, std::try_to_lock);
    if (!lock.owns_lock() || !ring_.push(entry)) lost_.store(true, std::memory_order_release);
}

KeyView Keys::at(const std::uint64_t time) {
    const std::lock_guard lock(receiver_);
    // After a loss the held keys may be stale, so the queue and the view start again empty.
    if (lost_.exchange(false, std::memory_order_acq_rel)) {
        waiting_.clear();
        view_ = KeyView{};
    }
    KeyEntry e;
    while (ring_.pop(e)) waiting_.push_back(e);
    while (!waiting_.empty() && waiting_.front().time <= time) {
        apply(waiting_.front());
        waiting_.pop_front();
    }
    return view_;
}

void Keys::apply(const KeyEntry& e) {
    if (e.code < 128) {
        view_.held.set(e.code, e.value != 0);
    } else if (e.code == kSustainCode) {
        view_.sustain = e.value;
    } else if (e.code == kSostenutoCode) {
        view_.sostenuto = e.value;
    } else if (e.code == kSoftCode) {
        view_.soft = e.value;
    } else if (e.code == kResetCode) {
        view_ = KeyView{};
    }
}

}  // namespace corvalune::live
