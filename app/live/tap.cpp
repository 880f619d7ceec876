/*
 * Drains the tap's stereo ring into a WAV file on a thread of its own, and opens that file from an
 * environment variable. Samples arrive interleaved left, right, and are split into two channels
 * for each write.
 */
#include "app/live/tap.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/util/numeric.hpp"

namespace corvalune::live {

void run_tap(app::WavWriter file, std::shared_ptr<Ring<float>> ring, std::shared_ptr<std::atomic<bool>> stop) {
    using SteadyClock = std::chrono::steady_clock;
    std::vector<float> left, right;
    auto refreshed = SteadyClock::now();
    for (;;) {
        // Only whole frames are taken: with 7 samples readable, 3 frames go out and the odd sample
        // waits for its partner.
        const std::size_t frames = ring->readable() / 2;
        if (frames == 0) {
            // The ring is read again after the stop flag, so samples pushed between the first read
            // and the flag are still written.
            if (stop->load(std::memory_order_acquire) && ring->readable() < 2) {
                (void)file.close();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            left.resize(frames);
            right.resize(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                ring->pop(left[i]);
                ring->pop(right[i]);
            }
            (void)file.write(left, right);
        }
        // The header is refreshed here even while the ring is idle.
        if (SteadyClock::now() - refreshed >= std::chrono::seconds(1)) {
            refreshed = SteadyClock::now();
            (void)file.update_header();
        }
    }
}

std::optional<app::WavWriter> open_tap(const double rate) {
    const char* path = std::getenv("CORVALUNE_TAP_WAV");
    if (!path || !*path) return std::nullopt;
    auto file = app::WavWriter::create(path, num::saturate<std::uint32_t>(rate), app::Format::F32);
    if (!file) {
        std::fprintf(stderr, "the tap %s: %s\n", path, file.error().c_str());
        return std::nullopt;
    }
    return std::move(file).value();
}

}  // namespace corvalune::live
