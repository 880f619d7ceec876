#pragma once
// The vivid colour of a picture: a colourful hue that covers a good share of
// it, brought to a lightness of 45 to 65 and a chroma of at least 60 where
// sRGB allows. Worked out in CIELAB (D65) by binning, a seeded k-means and
// grouping by hue; no chance is involved.
#include <cstdint>
#include <optional>
#include <span>

#include "app/video/picture.hpp"

namespace corvalune::video::palette {

// A CIELAB colour as sRGB bytes, or nothing when it lies outside sRGB (a
// linear channel below -0.001 or above 1.001).
std::optional<Colour> rgb(double l, double a, double b);

// The vivid note colour of RGB pixels (three bytes each; a trailing partial
// pixel is ignored). Pictures without a colourful part give #899299.
Colour vivid(std::span<const std::uint8_t> pixels);

}  // namespace corvalune::video::palette
