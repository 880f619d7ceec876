#pragma once
// The sound track of a video: the song rendered offline by the player's own
// engine at 48 kHz, exactly as long as the video, faded out over its last
// 1.2 s, levelled to -14 LUFS under a -1 dBTP ceiling and dithered to 16-bit
// stereo for the AAC encoder. It drives the first quarter of the job's
// progress and honours its cancel flag.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/desktop/touch.hpp"
#include "app/video/watch.hpp"
#include "engine/stream/engine.hpp"
#include "engine/util/result.hpp"

namespace corvalune::video {

// Builds the sound engine for a sample rate, on the job's thread.
using EngineBuilder = std::function<Result<std::unique_ptr<stream::Engine>>(double rate)>;

namespace make {

inline constexpr double kSoundRate = 48000.0;
// The loudness the sound track is levelled to, in LUFS.
inline constexpr double kLoudness = -14.0;

struct Sound {
    // Interleaved left, right; 48,000 frames a second.
    std::vector<std::int16_t> samples;
    // One line: what the levelling did.
    std::string report;
};

// Velocities as the touch curve maps them, when it is given and enabled:
// every note-on above velocity 0 becomes round(lo + (hi − lo) × curve((v − 1)
// / 126)) within 1..127, with lo and hi the curve's limits taken within
// 1..127 (hi below lo gives a falling mapping). Other events stay.
void apply_touch(const Touch& touch, std::span<stream::Event> events);

// The first step of the dither's generator (a 32-bit xorshift) from s.
constexpr std::uint32_t xorshift(std::uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// Renders the song of the MIDI bytes into round(seconds × 48,000) frames.
// Fails with the MIDI reader's text, the engine builder's text, or the cancel
// text when the watch's cancel flag is set during or right after rendering.
// The same song and engine give the same samples.
Result<Sound> sound(EngineBuilder engine, std::span<const std::uint8_t> midi, const std::optional<Touch>& touch,
                    double seconds, Watch& watch);

}  // namespace make

}  // namespace corvalune::video
