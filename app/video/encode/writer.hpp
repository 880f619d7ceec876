#pragma once
// The MP4 writer on FFmpeg: H.264 pictures from libx264 (High profile,
// 8 Mbit/s, 30 frames a second, a key frame every 60 frames, no B-frames,
// BT.709 limited range) and AAC sound from FFmpeg's own encoder (48 kHz
// stereo), muxed without an edit list and with the index at the end.
// FFmpeg stays inside this library: the header names none of its types.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/video/encode/nv12.hpp"
#include "engine/util/result.hpp"

namespace corvalune::video::ff {

inline constexpr std::uint32_t kFrameRate = 30;
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::int64_t kVideoBitRate = 8000000;
// 24,000 bytes a second.
inline constexpr std::int64_t kAudioBitRate = 192000;
inline constexpr int kGop = 2 * kFrameRate;

// Whether this FFmpeg has both encoders a video needs.
bool encoders_present();

// "{step}: {FFmpeg's message for the error}".
std::string failed(std::string_view step, int error);

// One MP4 file being written. Pictures go in frame by frame, sound as it
// comes; finish writes the index. Dropping an unfinished writer closes the
// file as it stands.
class Writer {
public:
    // Opens the file and both encoders. Fails with the step that failed and
    // FFmpeg's reason; an encoder FFmpeg lacks fails too (ask
    // encoders_present first to tell that case apart).
    static Result<Writer> create(const std::filesystem::path& path, std::uint32_t width,
                                 std::uint32_t height);

    Writer(Writer&&) noexcept;
    Writer& operator=(Writer&&) noexcept;
    ~Writer();

    // The planes the next picture is to be converted into; valid until the
    // next call to picture or write_picture.
    Result<nv12::Planes> picture();
    // Encodes the picture as frame number frame (counted from 0, times of
    // frame / 30 s).
    Status write_picture(std::uint64_t frame);
    // Adds interleaved 16-bit stereo samples after those given before.
    Status write_sound(std::span<const std::int16_t> samples);
    // Encodes what is held back, writes the index and closes the file.
    Status finish();

private:
    struct State;
    explicit Writer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace corvalune::video::ff
