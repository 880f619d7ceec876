/*
 * Scales, turns and flattens RGBA. taps precomputes, for one axis, the clamped source indices and
 * normalised cubic weights of each output pixel in a window. resample applies them horizontally
 * into a float buffer that holds only the source rows the window needs, then vertically into
 * bytes. turn remaps pixels for the flip-rotate codes, and flatten composites premultiplied RGBA
 * over a solid colour.
 */
#include "app/video/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace corvalune::video {

namespace {

// Keys cubic kernel with a = -0.5: 1 at 0, 0 at every other whole number and at 2 and beyond, with
// small negative lobes between 1 and 2.
double cubic(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x <= 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
    return 0.0;
}

// The source pixels and weights of each output pixel from..from+n-1 along one
// side: `stride` taps per output pixel, unused taps with weight 0.
struct Taps {
    // Upper bound on the taps per output pixel, floor(2 × support) + 2, so that every window fits.
    std::size_t stride = 0;
    std::vector<std::uint32_t> index;
    std::vector<float> weight;
    // Range of source indices used by any tap, so resample can filter only those rows
    // horizontally.
    std::uint32_t lowest = 0;
    std::uint32_t highest = 0;
};

Taps taps(std::uint32_t in, std::uint32_t out, std::uint32_t from, std::uint32_t n) {
    // Source pixels per output pixel. When shrinking, the kernel is stretched by this factor: in =
    // 1000 and out = 250 give factor 4, support 8 and stride 18.
    const double factor = static_cast<double>(in) / static_cast<double>(out);
    const double widen = std::max(factor, 1.0);
    const double support = 2.0 * widen;
    Taps t;
    t.stride = static_cast<std::size_t>(std::floor(2.0 * support)) + 2;
    t.index.assign(t.stride * n, 0);
    t.weight.assign(t.stride * n, 0.0f);
    // Starts at the ends of the range so that the first index moves both bounds; callers make sure
    // in is at least 1.
    t.lowest = in - 1;
    std::vector<double> w(t.stride);
    for (std::uint32_t o = 0; o < n; ++o) {
        // The output pixel's centre mapped into source coordinates, with pixel centres at
        // half-integers.
        const double centre = (static_cast<double>(from + o) + 0.5) * factor - 0.5;
        const double first = std::ceil(centre - support);
        const double last = std::floor(centre + support);
        double sum = 0.0;
        std::size_t k = 0;
        for (double i = first; i <= last && k < t.stride; i += 1.0, ++k) {
            w[k] = cubic((i - centre) / widen);
            sum += w[k];
            // Taps beyond the edge read the edge pixel, so edges repeat.
            const double clamped = std::clamp(i, 0.0, static_cast<double>(in - 1));
            const auto index = static_cast<std::uint32_t>(clamped);
            t.index[o * t.stride + k] = index;
            t.lowest = std::min(t.lowest, index);
            t.highest = std::max(t.highest, index);
        }
        for (std::size_t j = 0; j < k; ++j) {
            // Weights are normalised to sum to 1, so flat areas keep their value after scaling; a
            // zero sum leaves all weights 0.
            t.weight[o * t.stride + j] = static_cast<float>(sum != 0.0 ? w[j] / sum : 0.0);
        }
    }
    return t;
}

std::uint8_t to_byte(float v) {
    // Negative results from the kernel's lobes and NaN both give 0; values are rounded half up,
    // and anything at or above 255 saturates.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v + 0.5f);
}

}  // namespace

void premultiply(std::vector<std::uint8_t>& rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned a = rgba[i + 3];
        // Fully opaque pixels are unchanged by the formula, so they are skipped; a trailing
        // partial pixel is left alone.
        if (a == 255) continue;
        for (std::size_t k = 0; k < 3; ++k) rgba[i + k] = static_cast<std::uint8_t>((rgba[i + k] * a + 127) / 255);
    }
}

std::vector<std::uint8_t> resample(const std::vector<std::uint8_t>& rgba, std::uint32_t in_w, std::uint32_t in_h,
                                   std::uint32_t out_w, std::uint32_t out_h, Rect r) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(r.width) * r.height * 4);
    // Returns early before building taps, which need a nonzero source size and output size.
    if (out.empty() || in_w == 0 || in_h == 0) return out;
    const Taps across = taps(in_w, out_w, r.x, r.width);
    const Taps down = taps(in_h, out_h, r.y, r.height);

    // Across first, only for the source rows the window reaches.
    const std::uint32_t rows = down.highest - down.lowest + 1;
    std::vector<float> middle(static_cast<std::size_t>(rows) * r.width * 4);
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(down.lowest + y) * in_w * 4;
        float* dst = middle.data() + static_cast<std::size_t>(y) * r.width * 4;
        for (std::uint32_t x = 0; x < r.width; ++x) {
            float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            const std::uint32_t* index = &across.index[x * across.stride];
            const float* weight = &across.weight[x * across.stride];
            // Unused taps have weight 0 and index 0, so they read pixel 0 of the row and add
            // nothing.
            for (std::size_t k = 0; k < across.stride; ++k) {
                const std::uint8_t* p = src + static_cast<std::size_t>(index[k]) * 4;
                const float w = weight[k];
                for (int c = 0; c < 4; ++c) acc[c] += w * static_cast<float>(p[c]);
            }
            std::memcpy(dst + static_cast<std::size_t>(x) * 4, acc, sizeof acc);
        }
    }
    // Then down.
    std::vector<float> acc(static_cast<std::size_t>(r.width) * 4);
    for (std::uint32_t y = 0; y < r.height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t k = 0; k < down.stride; ++k) {
            const float w = down.weight[y * down.stride + k];
            // The skip is needed, not just faster: unused taps hold index 0, and when down.lowest
            // is above 0 the subtraction below would wrap and point outside middle.
            if (w == 0.0f) continue;
            const float* src =
                middle.data() + static_cast<std::size_t>(down.index[y * down.stride + k] - down.lowest) * r.width * 4;
            for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * src[i];
        }
        std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * r.width * 4;
        for (std::size_t i = 0; i < acc.size(); ++i) dst[i] = to_byte(acc[i]);
    }
    return out;
}

std::vector<std::uint8_t> turn(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h,
                               std::uint8_t transform) {
    // Code 0 returns a copy of the input unchanged.
    if (transform == 0) return rgba;
    // Bit 1 marks the codes that include a quarter turn, so the shown picture is h wide and w
    // tall.
    const bool quarter = (transform & 1) != 0;
    const std::uint32_t shown_w = quarter ? h : w;
    const std::uint32_t shown_h = quarter ? w : h;
    std::vector<std::uint8_t> out(rgba.size());
    for (std::uint32_t v = 0; v < shown_h; ++v) {
        for (std::uint32_t u = 0; u < shown_w; ++u) {
            // For each shown pixel (u, v), the switch picks the source pixel (x, y); case 1, for
            // example, takes column v and row h - 1 - u.
            std::uint32_t x = u;
            std::uint32_t y = v;
            switch (transform) {
                case 8: x = w - 1 - u; y = v; break;
                case 2: x = w - 1 - u; y = h - 1 - v; break;
                case 16: x = u; y = h - 1 - v; break;
                case 11: x = v; y = u; break;
                case 1: x = v; y = h - 1 - u; break;
                case 9: x = w - 1 - v; y = h - 1 - u; break;
                case 3: x = w - 1 - v; y = u; break;
                default: break;
            }
            std::memcpy(&out[(static_cast<std::size_t>(v) * shown_w + u) * 4],
                        &rgba[(static_cast<std::size_t>(y) * w + x) * 4], 4);
        }
    }
    return out;
}

std::vector<std::uint8_t> flatten(const std::vector<std::uint8_t>& rgba, Colour background) {
    std::vector<std::uint8_t> out(rgba.size() / 4 * 3);
    const unsigned b[3] = {background.r, background.g, background.b};
    // Premultiplied colour plus the background weighted by the transparency, rounded; min guards
    // sums above 255.
    for (std::size_t i = 0, o = 0; i + 3 < rgba.size(); i += 4, o += 3) {
        const unsigned clear = 255u - rgba[i + 3];
        for (int c = 0; c < 3; ++c) {
            out[o + c] = static_cast<std::uint8_t>(std::min(rgba[i + c] + (clear * b[c] + 127u) / 255u, 255u));
        }
    }
    return out;
}

}  // namespace corvalune::video
