#pragma once
// The RGB canvas every video picture is painted into: 8 bits per channel,
// rows from top to bottom, no alpha. All video drawing is done in software
// into these, never through the GUI toolkit.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvalune::video {

struct Colour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
};

// The whole number nearest to v, ties to even, saturating at the ends of int
// (NaN gives 0). Positions and sizes of the video's layout are rounded this way.
inline int nearest(double v) {
    if (v != v) return 0;
    const double r = std::nearbyint(v);
    if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(r);
}

// One channel of top drawn over old with alpha a (0..255), in whole numbers.
inline std::uint8_t blend(std::uint8_t top, std::uint8_t old, unsigned a) {
    return static_cast<std::uint8_t>((a * top + (255u - a) * old + 127u) / 255u);
}

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width x height x 3 bytes

    Picture() = default;
    // Every pixel set to colour.
    Picture(int width, int height, Colour colour);

    std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width * 3; }
    const std::uint8_t* row(int y) const {
        return pixels.data() + static_cast<std::size_t>(y) * width * 3;
    }
    Colour at(int x, int y) const {
        const std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * 3;
        return {p[0], p[1], p[2]};
    }

    // Fills columns x0..x1 of rows y0..y1 (all included), clipped to the picture.
    void fill(int x0, int y0, int x1, int y1, Colour colour);
    // Fills a rectangle with rounded corners; the edges are included. The
    // corners are cut row by row, so the shape is the same at any position.
    void rounded(double x0, double y0, double x1, double y1, double radius, Colour colour);
    // Draws colour over every pixel of row y with alpha a.
    void blend_row(int y, Colour colour, unsigned a);
};

}  // namespace corvalune::video
