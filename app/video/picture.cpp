/*
 * Paints into the RGB canvas: fill clips a rectangle and copies one painted row down, rounded
 * builds a rounded rectangle from per-row fill calls, and blend_row mixes a colour over a whole
 * row.
 */
#include "app/video/picture.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/util/numeric.hpp"

namespace corvalune::video {

Picture::Picture(int w, int h, Colour colour) : width(w), height(h) {
    // The buffer is sized first, because fill writes through row() without checking the buffer's
    // size.
    pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    fill(0, 0, w - 1, h - 1, colour);
}

void Picture::fill(int x0, int y0, int x1, int y1, Colour colour) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width - 1);
    y1 = std::min(y1, height - 1);
    // Also catches rectangles lying wholly outside the picture, because clipping then crosses the
    // ends.
    if (x1 < x0 || y1 < y0) return;
    const std::size_t n = static_cast<std::size_t>(x1 - x0 + 1);
    // One row painted pixel by pixel, the others copied from it.
    std::uint8_t* first = row(y0) + static_cast<std::size_t>(x0) * 3;
    for (std::size_t i = 0; i < n; ++i) {
        first[3 * i] = colour.r;
        first[3 * i + 1] = colour.g;
        first[3 * i + 2] = colour.b;
    }
    for (int y = y0 + 1; y <= y1; ++y) {
        std::memcpy(row(y) + static_cast<std::size_t>(x0) * 3, first, n * 3);
    }
}

void Picture::rounded(double x0, double y0, double x1, double y1, double radius, Colour colour) {
    const int left = nearest(x0);
    const int top = nearest(y0);
    const int right = nearest(x1);
    const int bottom = nearest(y1);
    if (bottom < top || right < left) return;
    // The radius is capped at half the width and half the height, so opposite corners never
    // overlap.
    const double r = num::min(num::min(radius, (static_cast<double>(right) - left + 1.0) / 2.0),
                              (static_cast<double>(bottom) - top + 1.0) / 2.0);
    const int first = std::max(top, 0);
    const int last = std::min(bottom, height - 1);
    for (int y = first; y <= last; ++y) {
        // Computed in 64 bits because nearest can saturate at the ends of int, and the difference
        // would then overflow int.
        const std::int64_t above = static_cast<std::int64_t>(y) - top;
        const std::int64_t below = static_cast<std::int64_t>(bottom) - y;
        // d is the distance from the row's centre to the nearer of the top and bottom edges. With
        // r = 6, the edge row has d = 0.5, e = 5.5 and inset nearest(6 - 2.398) = 4; at d = 5.5
        // the inset is nearest(0.021) = 0.
        const double d = static_cast<double>(std::min(above, below)) + 0.5;
        int inset = 0;
        if (!(r <= d)) {
            const double e = r - d;
            inset = nearest(r - std::sqrt(num::max(r * r - e * e, 0.0)));
        }
        fill(left + inset, y, right - inset, y, colour);
    }
}

// a = 255 replaces the row with colour and a = 0 leaves it unchanged; rows outside the picture are
// ignored.
void Picture::blend_row(int y, Colour colour, unsigned a) {
    if (y < 0 || y >= height) return;
    std::uint8_t* p = row(y);
    const std::uint8_t c[3] = {colour.r, colour.g, colour.b};
    for (int x = 0; x < width; ++x) {
        for (int k = 0; k < 3; ++k) p[3 * x + k] = blend(c[k], p[3 * x + k], a);
    }
}

}  // namespace corvalune::video
