#pragma once
// Making the MP4 file of a video: every frame painted, converted to NV12 and
// encoded with the sound, at 30 frames a second, with progress, an estimate
// of the time left and the cancel flag checked before every frame.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "app/video/watch.hpp"

namespace corvalune::video::make {

// What the encoder needs of the frame painter. Only read, from the job's thread.
class Frames {
public:
    virtual ~Frames() = default;
    // The frame size in pixels, both even.
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // Seconds of song before the closing seconds.
    virtual double song_length() const = 0;
    // The end card (width × height × 3 bytes), or empty when the video ends without one.
    virtual std::span<const std::uint8_t> end_card() const = 0;
    // Paints the whole frame at t seconds, R, G, B bytes, rows top to bottom.
    virtual void scene(double t, std::span<std::uint8_t> rgb) const = 0;
};

// Seconds of video for a song: the song and 3.5 s more with the end card,
// 2.0 s more without.
double video_seconds(double song_length, bool end_card);

// Frames of a video that long: round(seconds × 30), saturating.
std::uint64_t frame_count(double seconds);

// Moves each byte c of the canvas toward the card's byte k:
// clamp(round(c + (k − c) × a), 0, 255), halves away from zero, over the bytes
// the two share.
void blend(std::span<std::uint8_t> canvas, std::span<const std::uint8_t> card, double a);

// How an encoding attempt ended.
struct Encoded {
    enum class End { Finished, NoEncoder, Failed };
    End end = End::Finished;
    // Why it failed: the step and FFmpeg's reason, or the cancel text.
    std::string text;
};

// Writes the video into the work file: the frames, and the 16-bit stereo
// samples at 48 kHz (1600 sample frames for each picture; sound beyond the
// last picture is left out). Progress runs from 250 to 1000 per mille over
// the frames. A failure leaves the work file as it is, for the job to delete.
Encoded encode(const Frames& frames, std::span<const std::int16_t> samples,
               const std::filesystem::path& work_file, Watch& watch);

}  // namespace corvalune::video::make
