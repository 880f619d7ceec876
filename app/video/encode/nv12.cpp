#include "app/video/encode/nv12.hpp"

namespace corvalune::video::nv12 {

namespace {

// BT.709 limited-range weights in 16-bit fixed point.
constexpr std::int32_t kYr = 11966, kYg = 40254, kYb = 4064;
// 16 in the top bits, plus a half for rounding.
constexpr std::int32_t kYOffset = 16 * 65536 + 32768;
constexpr std::int32_t kUr = -6596, kUg = -22189, kUb = 28784;
constexpr std::int32_t kVr = 28784, kVg = -26145, kVb = -2639;

inline std::uint8_t luma(const std::uint8_t* p) {
    return static_cast<std::uint8_t>((kYr * p[0] + kYg * p[1] + kYb * p[2] + kYOffset) >> 16);
}

}  // namespace

void from_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, Planes out) {
    const std::size_t row = std::size_t{width} * 3;
    for (std::uint32_t y = 0; y < height; y += 2) {
        const std::uint8_t* top = rgb.data() + y * row;
        const std::uint8_t* bottom = top + row;
        std::uint8_t* y0 = out.y + static_cast<std::ptrdiff_t>(y) * out.y_stride;
        std::uint8_t* y1 = y0 + out.y_stride;
        std::uint8_t* uv = out.uv + static_cast<std::ptrdiff_t>(y / 2) * out.uv_stride;
        for (std::uint32_t x = 0; x < width; x += 2) {
            const std::uint8_t* a = top + x * 3;
            const std::uint8_t* b = bottom + x * 3;
            y0[x] = luma(a);
            y0[x + 1] = luma(a + 3);
            y1[x] = luma(b);
            y1[x + 1] = luma(b + 3);
            const std::int32_t rs = a[0] + a[3] + b[0] + b[3];
            const std::int32_t gs = a[1] + a[4] + b[1] + b[4];
            const std::int32_t bs = a[2] + a[5] + b[2] + b[5];
            // An arithmetic shift floors, as the rule asks for negative sums.
            uv[x] = static_cast<std::uint8_t>(((kUr * rs + kUg * gs + kUb * bs + 131072) >> 18) + 128);
            uv[x + 1] = static_cast<std::uint8_t>(((kVr * rs + kVg * gs + kVb * bs + 131072) >> 18) + 128);
        }
    }
}

}  // namespace corvalune::video::nv12
