#pragma once
// Waiting in a test for the prefetch workers' results.
#include <chrono>
#include <cstddef>
#include <thread>

#include "engine/stream/synth_engine.hpp"

namespace corvalune::stream::test {

// Files arriving results until `count` are kept; false when they do not come
// within a minute (a loaded machine builds slowly, but not that slowly).
inline bool wait_kept(SynthEngine& e, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (e.ahead()->collect() < count) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace corvalune::stream::test
