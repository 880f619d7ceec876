#pragma once
// The two picture decoders behind the backdrop: PNG through libpng and JPEG
// through libjpeg-turbo, with the EXIF orientation read by libexif. They work
// on the file's bytes in memory and are the only code that parses outside
// picture data, so they check the size a picture claims before allocating
// anything for its pixels and refuse truncated or inconsistent data instead
// of showing what a decoder made up for it.
#include <cstdint>
#include <span>
#include <vector>

namespace corvalune::video::decode {

enum class Format : std::uint8_t { png, jpeg };

enum class Fault : std::uint8_t {
    none,
    unreadable,  // not a picture of the format, or damaged, truncated, zero-sized
    too_large,   // a side of 20001 pixels or more, or 100,000,001 pixels or more
};

// The picture's size as stored and the turn that shows it upright: the
// flip-rotate transform taken from its EXIF orientation (0 none, 1 a quarter
// turn clockwise, 2 a half turn, 3 three quarters, 8 mirrored left to right,
// 9 a quarter turn then mirrored, 11 three quarters then mirrored, 16
// mirrored top to bottom).
struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t transform = 0;
};

// Straight-alpha RGBA, four bytes per pixel, rows top to bottom.
struct Rgba {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

inline constexpr std::uint32_t kMaxSide = 20000;
inline constexpr std::uint64_t kMaxPixels = 100'000'000;

// The size check of every picture, made before its pixels are allocated.
Fault check_size(std::uint64_t width, std::uint64_t height);

// Reads the header and the orientation without decoding any pixels.
Fault header(std::span<const std::uint8_t> bytes, Format format, Header& out);

// Decodes the pixels as stored (not turned). A JPEG may come out smaller than
// stored, by a factor of 1/8 to 8/8, when a smaller copy still holds at least
// at_least_width x at_least_height pixels: decoding at a reduced scale is much
// quicker and the copy is scaled down further anyway. Pass 0, 0 for full size.
Fault pixels(std::span<const std::uint8_t> bytes, Format format, std::uint32_t at_least_width,
             std::uint32_t at_least_height, Rgba& out);

// The flip-rotate transform for an EXIF orientation value (1 to 8; any other
// value gives 0).
std::uint8_t transform_of(unsigned exif_orientation);

}  // namespace corvalune::video::decode
