#pragma once
// Waiting in a test for what another thread, a server or the system does.
// The wait is for the thing itself, never for a time in which it usually
// happens: the limit only turns a hang into a failure, and lies far beyond
// what the busiest machine takes, so that a loaded machine passes whatever a
// quiet one passes.
#include <chrono>
#include <thread>

namespace corvalune::test_support {

// How long a test waits for something that is bound to happen before it
// takes it for a hang.
inline constexpr std::chrono::seconds kHangGuard{60};

// Asks `ready` every two milliseconds until it answers true, for `guard` at
// most; whether it did.
template <typename Ready>
bool eventually(Ready ready, std::chrono::milliseconds guard = kHangGuard) {
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace corvalune::test_support
