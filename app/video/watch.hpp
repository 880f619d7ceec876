#pragma once
// The progress record a video job shares with the window: written by the
// job's stages (sound, encoding), read by the window, which alone sets the
// cancel flag. Plain relaxed atomics: no order between the fields is relied on.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

namespace corvalune::video {

struct Watch {
    // seconds_left while there is no estimate.
    static constexpr std::uint32_t kNoEstimate = std::numeric_limits<std::uint32_t>::max();

    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // 0 to 1000.
    std::atomic<std::uint32_t> per_mille{0};
    // Estimated seconds of encoding left.
    std::atomic<std::uint32_t> seconds_left{kNoEstimate};
    std::atomic<bool> cancel{false};
};

// What every stage that honours the cancel flag ends with.
inline constexpr std::string_view kCancelled = "The video was cancelled. Nothing was saved.";

}  // namespace corvalune::video
