#include "app/files/temporaries.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>

namespace corvalune::app {

namespace {

// A signal handler may only read memory that is never reallocated and use
// calls that are safe inside it (unlink, raise): the names live in fixed
// buffers, and a slot's name is read only while `live` is set.
struct Slot {
    std::atomic<bool> taken{false};
    std::atomic<bool> live{false};
    char path[PATH_MAX] = {};
};

std::array<Slot, kTemporarySlots> slots;

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

void on_signal(int signal) {
    for (Slot& slot : slots) {
        if (slot.live.load(std::memory_order_acquire)) ::unlink(slot.path);
    }
    // SA_RESETHAND has put back the default action; the signal is blocked
    // until this handler returns and then ends the process as it would have.
    ::raise(signal);
}

}  // namespace

std::optional<std::size_t> remember_temporary(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.size() >= PATH_MAX) return std::nullopt;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        bool expected = false;
        if (!slots[i].taken.compare_exchange_strong(expected, true)) continue;
        std::memcpy(slots[i].path, text.c_str(), text.size() + 1);
        slots[i].live.store(true, std::memory_order_release);
        return i;
    }
    return std::nullopt;
}

void forget_temporary(std::size_t slot) {
    slots[slot].live.store(false, std::memory_order_release);
    slots[slot].taken.store(false, std::memory_order_release);
}

void remove_temporaries_on_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : kSignals) {
            struct sigaction before {};
            if (::sigaction(signal, nullptr, &before) != 0 || before.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = on_signal;
            ::sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND;
            ::sigaction(signal, &action, nullptr);
        }
    });
}

}  // namespace corvalune::app
