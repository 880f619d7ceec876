#include "app/osc/live_out.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "app/live/priority.hpp"

namespace corvalune::osc {

namespace {

// Lets go of everything the sink may be holding: sustain up, then all notes
// off, channel by channel.
void close_sink(const Sink& sink) {
    for (std::uint8_t channel = 0; channel < 16; ++channel) {
        sink(MidiBytes{static_cast<std::uint8_t>(0xB0 + channel), 64, 0});
        sink(MidiBytes{static_cast<std::uint8_t>(0xB0 + channel), 123, 0});
    }
}

void run_router(std::shared_ptr<Mailbox<RouterMessage>> channel, Sink sink,
                std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
    live::raise_this_thread(live::Priority::Highest);
    std::vector<RouterMessage> pending;
    for (;;) {
        Instant deadline = std::chrono::steady_clock::now() + kRouterIdle;
        if (!pending.empty()) {
            deadline = std::min_element(pending.begin(), pending.end(), [](const auto& a, const auto& b) {
                           return a.due < b.due;
                       })->due;
        }
        RouterMessage message;
        const auto got = channel->take_until(deadline, message);
        if (got == Mailbox<RouterMessage>::Wait::closed) {
            close_sink(sink);
            return;
        }
        if (got == Mailbox<RouterMessage>::Wait::item) {
            // The channel holds at most kMaxRouted; so does the list.
            if (pending.size() < kMaxRouted) {
                pending.push_back(message);
            } else {
                dropped->fetch_add(1, std::memory_order_relaxed);
            }
        }
        // Everything due by one reading of the clock leaves in arrival
        // order, whatever the order of the due instants.
        const Instant now = std::chrono::steady_clock::now();
        const auto due = std::stable_partition(pending.begin(), pending.end(),
                                               [&](const RouterMessage& m) { return m.due <= now; });
        for (auto it = pending.begin(); it != due; ++it) sink(it->bytes);
        pending.erase(pending.begin(), due);
    }
}

}  // namespace

LiveOut::~LiveOut() { close_router(); }

void LiveOut::close_router() {
    routing_.store(false, std::memory_order_release);
    const std::lock_guard lock(mutex_);
    if (router_) router_->close();
    router_.reset();
}

void LiveOut::route(std::optional<Sink> sink) {
    close_router();
    if (!sink) return;
    auto channel = std::make_shared<Mailbox<RouterMessage>>(kMaxRouted);
    // The router lives until its channel closes and is never joined: closing
    // must not wait for a sink that may be slow.
    std::thread(run_router, channel, std::move(*sink), dropped_).detach();
    {
        const std::lock_guard lock(mutex_);
        router_ = std::move(channel);
    }
    routing_.store(true, std::memory_order_release);
}

void LiveOut::send(Instant due, const MidiBytes& bytes) {
    const std::lock_guard lock(mutex_);
    if (!router_) return;
    if (!router_->push(RouterMessage{due, bytes})) dropped_->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace corvalune::osc
