#pragma once
// The exclusive output's sample formats and the conversion of one period of
// f32 stereo into them, with the gain ramp and, at 16 bits, dither.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvalune::devices {

// In the order the exclusive output tries them: the first the device takes wins.
enum class SampleFormat : std::uint8_t {
    float32 = 0,       // 32-bit float
    int32 = 1,         // 32-bit integer
    int24_in_32 = 2,   // 24 bits in the low three bytes of 32, sign-extended
    int24_packed = 3,  // 24 bits in three bytes
    int16 = 4,         // 16 bits, dithered
};

inline constexpr std::array<SampleFormat, 5> all_formats = {
    SampleFormat::float32, SampleFormat::int32, SampleFormat::int24_in_32, SampleFormat::int24_packed,
    SampleFormat::int16};

// Bytes of one stereo frame: 8, 8, 8, 6 or 4.
std::size_t frame_bytes(SampleFormat format);

// The name told in the report of an opened stream: "32-bit float",
// "32 bits", "24 bits" (both 24-bit forms), "16 bits, dithered".
std::string_view format_name(SampleFormat format);

// The two triangular-dither generators, left and right, carried across
// periods and across reopens of the device.
struct Dither {
    std::uint32_t left = 0x9E3779B9u;
    std::uint32_t right = 0x7F4A7C15u;
};

// Writes the interleaved stereo `samples` into `out` (frame_bytes × frames
// bytes, little-endian) in `format`. Frame i plays at gain from + i × step,
// so the gain moves in a straight line across the period. A sample that is
// not a number is written as 0; integers are rounded half away from zero
// and clamped to their range.
void convert(std::span<const float> samples, float from, float step, SampleFormat format, Dither& dither,
             std::span<std::byte> out);

}  // namespace corvalune::devices
