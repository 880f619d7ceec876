#pragma once
// RGB pictures to NV12, the encoder's input: BT.709 limited range in integer
// arithmetic, so every machine gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvalune::video::nv12 {

// Where the two planes of one NV12 picture lie: luma, one byte a pixel, then
// interleaved U, V pairs, one pair for each 2 × 2 block.
struct Planes {
    std::uint8_t* y = nullptr;
    std::ptrdiff_t y_stride = 0;
    std::uint8_t* uv = nullptr;
    std::ptrdiff_t uv_stride = 0;
};

// Converts width × height pixels of R, G, B bytes, rows top to bottom with no
// padding, into the planes. Width and height must be even and nonzero. Y lies
// in 16..235, U and V in 16..240.
void from_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, Planes out);

}  // namespace corvalune::video::nv12
