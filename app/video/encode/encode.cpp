/*
 * Turns a painted video into encoded frames and sound. Each frame index is converted to a time,
 * painted through Frames::scene, or, once past the song, taken from a single held scene blended
 * toward the end card. The result is converted to NV12 in the writer's own picture buffer and
 * written. After each picture, the matching slice of interleaved samples is written. The cancel
 * flag is read and the progress values are stored with relaxed atomics on every frame, so another
 * thread can watch without locks.
 */
#include "app/video/encode/encode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "app/video/encode/nv12.hpp"
#include "app/video/encode/writer.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::video::make {

namespace {

// Sound values (two a sample frame) that go with one picture.
constexpr std::size_t kValuesPerFrame = 2 * ff::kSampleRate / ff::kFrameRate;
// The end card fades in over 0.6 s, starting 0.6 s after the song.
constexpr double kCardDelay = 0.6;
constexpr double kCardFade = 0.6;

// Every error path returns Failed with the text that explains it.
Encoded failure(std::string text) { return {Encoded::End::Failed, std::move(text)}; }

// Negative gives 0, too large the maximum.
std::uint32_t to_u32(double x) { return num::saturate<std::uint32_t>(x); }

}  // namespace

// For example, a 60 s song gives 63.5 s with the end card and 62 s without it.
double video_seconds(double song_length, bool end_card) { return song_length + (end_card ? 3.5 : 2.0); }

// For example, 63.5 s gives 1905 frames.
std::uint64_t frame_count(double seconds) {
    return num::round_saturate<std::uint64_t>(seconds * ff::kFrameRate);
}

void blend(std::span<std::uint8_t> canvas, std::span<const std::uint8_t> card, double a) {
    const std::size_t n = std::min(canvas.size(), card.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double c = canvas[i];
        const double v = std::round(c + (static_cast<double>(card[i]) - c) * a);
        canvas[i] = static_cast<std::uint8_t>(num::clamp(v, 0.0, 255.0));
    }
}

Encoded encode(const Frames& frames, std::span<const std::int16_t> samples,
               const std::filesystem::path& work_file, Watch& watch) {
    using Clock = std::chrono::steady_clock;
    const double length = frames.song_length();
    const std::span<const std::uint8_t> card = frames.end_card();
    const std::uint64_t count = frame_count(video_seconds(length, !card.empty()));

    // The encoder check comes before the writer is created.
    if (!ff::encoders_present()) return {Encoded::End::NoEncoder, {}};
    Result<ff::Writer> opened = ff::Writer::create(work_file, frames.width(), frames.height());
    if (!opened.ok()) return failure(opened.error());
    ff::Writer& writer = *opened;
    const Clock::time_point began = Clock::now();

    const std::uint32_t width = frames.width();
    const std::uint32_t height = frames.height();
    std::vector<std::uint8_t> canvas(std::size_t{width} * height * 3, 0);
    // The scene the end card fades in over is the same for every frame of
    // the fade: painted once.
    std::vector<std::uint8_t> held;

    for (std::uint64_t f = 0; f < count; ++f) {
        if (watch.cancel.load(std::memory_order_relaxed)) return failure(std::string(kCancelled));

        const double t = static_cast<double>(f) / ff::kFrameRate;
        // From 0.6 s after the song ends, the picture stops moving and the card fades in.
        if (!card.empty() && t >= length + kCardDelay) {
            // a goes from 0 at length+0.6 to 1 at length+1.2, and then stays at 1. For example,
            // 0.3 s into the fade gives 0.5.
            const double a = num::min((t - length - kCardDelay) / kCardFade, 1.0);
            // The held scene is painted once, at the first fade frame, always at time length+0.6.
            if (held.empty()) {
                held.resize(canvas.size());
                frames.scene(length + kCardDelay, held);
            }
            // The held scene is copied before blending so the blend never changes it for later
            // frames.
            std::copy(held.begin(), held.end(), canvas.begin());
            blend(canvas, card, a);
        } else {
            frames.scene(t, canvas);
        }

        // The picture buffer is taken from the writer before each write_picture.
        Result<nv12::Planes> planes = writer.picture();
        if (!planes.ok()) return failure(planes.error());
        nv12::from_rgb(canvas, width, height, *planes);
        if (Status s = writer.write_picture(f); !s) return failure(s.error());

        // Frame f gets values f×3200 onward while any remain. For example, 10000 values cover
        // frames 0–3, and frame 3 gets only 400 values.
        if (f < (samples.size() + kValuesPerFrame - 1) / kValuesPerFrame) {
            const std::size_t first = f * kValuesPerFrame;
            const std::size_t n = std::min(kValuesPerFrame, samples.size() - first);
            if (Status s = writer.write_sound(samples.subspan(first, n)); !s) return failure(s.error());
        }

        const double done = static_cast<double>(f + 1) / static_cast<double>(count);
        // Painting the frames maps to 250..1000 per mille. For example, the last frame stores
        // 1000.
        watch.per_mille.store(to_u32((done * 0.75 + 0.25) * 1000.0), std::memory_order_relaxed);
        // Once a second of video (every 30 frames), the estimate is refreshed. For example, at f
        // 30 after 2 s with 1905 frames, the estimate is ceil(1874 × 2 / 31) = 121 s.
        if (f > 0 && f % ff::kFrameRate == 0) {
            // The time per frame so far, times the frames left.
            const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
            const double left = std::ceil(static_cast<double>(count - f - 1) * elapsed / static_cast<double>(f + 1));
            watch.seconds_left.store(to_u32(left), std::memory_order_relaxed);
        }
    }
    // finish can still fail after every frame was written, and that failure is reported the same
    // way.
    if (Status s = writer.finish(); !s) return failure(s.error());
    return {};
}

}  // namespace corvalune::video::make
