/*
 * Runs the bin's thread, which drains the bounded channel every 20 ms and calls each thing's
 * destroy function; keep() only offers to the channel and never waits.
 */
#include "app/live/disposal.hpp"

#include <pthread.h>

#include <chrono>

namespace corvalune::live {

namespace {

// How long a thing may wait to be destroyed.
constexpr std::chrono::milliseconds kLook{20};

}  // namespace

Disposal::Disposal() {
    auto [in, out] = bounded_channel<Thing>(kCapacity);
    in_ = std::move(in);
    out_ = std::move(out);
    // The thread starts only after both ends exist, because run() reads out_ at once.
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "corvalune bin");
}

Disposal::~Disposal() {
    {
        const std::lock_guard hold(lock_);
        stopping_ = true;
    }
    stop_signal_.notify_one();
    thread_.join();
    // Joining first, then emptying, destroys what was kept after the thread's last look.
    empty();
}

bool Disposal::keep(void* thing, const Destroy destroy) noexcept {
    Thing t{thing, destroy};
    return in_.try_send(t);
}

void Disposal::empty() {
    Thing t;
    while (out_.try_receive(t)) t.destroy(t.thing);
}

void Disposal::run() {
    std::unique_lock hold(lock_);
    while (!stopping_) {
        hold.unlock();
        empty();
        hold.lock();
        stop_signal_.wait_for(hold, kLook, [this] { return stopping_; });
    }
}

}  // namespace corvalune::live
