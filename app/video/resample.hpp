#pragma once
// Scaling, turning and flattening of decoded pictures for the backdrop and
// the small copy. Scaling works on premultiplied RGBA, so transparent pixels
// lend no colour to their neighbours.
#include <cstdint>
#include <vector>

#include "app/video/picture.hpp"

namespace corvalune::video {

struct Rect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Straight alpha to premultiplied, in place: c becomes (c a + 127) / 255.
void premultiply(std::vector<std::uint8_t>& rgba);

// Scales premultiplied RGBA of in_w x in_h pixels to out_w x out_h and
// returns only the part r of the result (r lies inside it), so a crop of a
// large scaled picture costs only its own pixels. The filter is a cubic
// convolution (Keys, a = -0.5), widened by the reduction factor when the
// picture shrinks so that every source pixel counts; edges repeat.
std::vector<std::uint8_t> resample(const std::vector<std::uint8_t>& rgba, std::uint32_t in_w, std::uint32_t in_h,
                                   std::uint32_t out_w, std::uint32_t out_h, Rect r);

// RGBA of w x h pixels as shown after a flip-rotate transform (0, 1, 2, 3, 8,
// 9, 11, 16; see decode::Header). Quarter turns swap the sides.
std::vector<std::uint8_t> turn(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h,
                               std::uint8_t transform);

// Premultiplied RGBA over an opaque background, giving RGB: each channel
// becomes min(c + ((255 - a) b + 127) / 255, 255).
std::vector<std::uint8_t> flatten(const std::vector<std::uint8_t>& rgba, Colour background);

}  // namespace corvalune::video
