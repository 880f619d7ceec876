#include "app/video/encode/nv12.hpp"

#include <immintrin.h>

#include "engine/util/cpu.hpp"

namespace corvalune::video::nv12 {

namespace {

// BT.709 limited-range weights in 16-bit fixed point.
constexpr std::int32_t kYr = 11966, kYg = 40254, kYb = 4064;
// 16 in the top bits, plus a half for rounding.
constexpr std::int32_t kYOffset = 16 * 65536 + 32768;
constexpr std::int32_t kUr = -6596, kUg = -22189, kUb = 28784;
constexpr std::int32_t kVr = 28784, kVg = -26145, kVb = -2639;
// Chroma comes from the sums of four pixels: two more bits, and the half.
constexpr std::int32_t kCOffset = 131072;

// Luma of pixels [from, to) of one row.
void luma_plain(const std::uint8_t* p, std::uint8_t* out, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t x = from; x < to; ++x) {
        const std::uint8_t* px = p + 3 * x;
        out[x] = static_cast<std::uint8_t>((kYr * px[0] + kYg * px[1] + kYb * px[2] + kYOffset) >> 16);
    }
}

// U and V of 2 × 2 blocks [from, to) of the row pair a, b.
void chroma_plain(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* uv, std::uint32_t from,
                  std::uint32_t to) {
    for (std::uint32_t x = from; x < to; ++x) {
        const std::uint8_t* p = a + 6 * x;
        const std::uint8_t* q = b + 6 * x;
        const std::int32_t rs = p[0] + p[3] + q[0] + q[3];
        const std::int32_t gs = p[1] + p[4] + q[1] + q[4];
        const std::int32_t bs = p[2] + p[5] + q[2] + q[5];
        // An arithmetic shift floors, as the rule asks for negative sums.
        uv[2 * x] = static_cast<std::uint8_t>(((kUr * rs + kUg * gs + kUb * bs + kCOffset) >> 18) + 128);
        uv[2 * x + 1] = static_cast<std::uint8_t>(((kVr * rs + kVg * gs + kVb * bs + kCOffset) >> 18) + 128);
    }
}

void from_rgb_plain(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, Planes out) {
    const std::size_t row = std::size_t{width} * 3;
    for (std::uint32_t y = 0; y < height; y += 2) {
        const std::uint8_t* a = rgb + y * row;
        luma_plain(a, out.y + static_cast<std::ptrdiff_t>(y) * out.y_stride, 0, width);
        luma_plain(a + row, out.y + static_cast<std::ptrdiff_t>(y + 1) * out.y_stride, 0, width);
        chroma_plain(a, a + row, out.uv + static_cast<std::ptrdiff_t>(y / 2) * out.uv_stride, 0, width / 2);
    }
}

// The vector path takes 16 pixels of a row pair at a time. Eight pixels are
// read as two 16-byte loads, bytes 0..15 and 12..27, so that each half of the
// register holds four whole pixels; the loop stops early enough that no load
// reaches past the picture, and the plain code does the rest of each row.

struct Channels {
    __m256i r, g, b;
};

// R, G and B of eight pixels, widened to 32 bits, in pixel order.
__attribute__((target("avx2"))) inline Channels eight(const std::uint8_t* p) {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    // Byte c of pixels 0..3 of each half into the low byte of a lane.
    const __m256i r = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,  //
                                       0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
    const __m256i one = _mm256_set1_epi32(1);
    return {_mm256_shuffle_epi8(bytes, r), _mm256_shuffle_epi8(bytes, _mm256_add_epi32(r, one)),
            _mm256_shuffle_epi8(bytes, _mm256_add_epi32(r, _mm256_add_epi32(one, one)))};
}

__attribute__((target("avx2"))) inline __m256i weigh(__m256i r, __m256i g, __m256i b, std::int32_t wr,
                                                     std::int32_t wg, std::int32_t wb, std::int32_t offset) {
    __m256i sum = _mm256_mullo_epi32(r, _mm256_set1_epi32(wr));
    sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(g, _mm256_set1_epi32(wg)));
    sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(b, _mm256_set1_epi32(wb)));
    return _mm256_add_epi32(sum, _mm256_set1_epi32(offset));
}

// The low byte (bytes = 1) or two bytes (bytes = 2) of the lanes 0, 4, 1, 5,
// 2, 6, 3, 7, packed in that order: pixel order for lanes filled half by
// half, block order for lanes from a pairwise add.
__attribute__((target("avx2"))) inline __m128i pack(__m256i lanes, int bytes) {
    const __m256i pick = bytes == 1 ? _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                       0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)
                                    : _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,
                                                       0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i picked = _mm256_shuffle_epi8(lanes, pick);
    const __m256i joined = _mm256_permutevar8x32_epi32(picked, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return _mm256_castsi256_si128(joined);
}

__attribute__((target("avx2"))) inline void store_luma(const Channels& c, std::uint8_t* out) {
    const __m256i y = _mm256_srli_epi32(weigh(c.r, c.g, c.b, kYr, kYg, kYb, kYOffset), 16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), pack(y, 1));
}

__attribute__((target("avx2"))) void from_rgb_avx2(const std::uint8_t* rgb, std::uint32_t width,
                                                   std::uint32_t height, Planes out) {
    const std::size_t row = std::size_t{width} * 3;
    const __m256i centre = _mm256_set1_epi32(128);
    for (std::uint32_t y = 0; y < height; y += 2) {
        const std::uint8_t* a = rgb + y * row;
        const std::uint8_t* b = a + row;
        std::uint8_t* ya = out.y + static_cast<std::ptrdiff_t>(y) * out.y_stride;
        std::uint8_t* yb = ya + out.y_stride;
        std::uint8_t* uv = out.uv + static_cast<std::ptrdiff_t>(y / 2) * out.uv_stride;
        std::uint32_t x = 0;
        for (; x + 18 <= width; x += 16) {
            const Channels a0 = eight(a + 3 * x), a1 = eight(a + 3 * x + 24);
            const Channels b0 = eight(b + 3 * x), b1 = eight(b + 3 * x + 24);
            store_luma(a0, ya + x);
            store_luma(a1, ya + x + 8);
            store_luma(b0, yb + x);
            store_luma(b1, yb + x + 8);
            // Columns summed over the two rows, then neighbours over each block.
            const __m256i rs = _mm256_hadd_epi32(_mm256_add_epi32(a0.r, b0.r), _mm256_add_epi32(a1.r, b1.r));
            const __m256i gs = _mm256_hadd_epi32(_mm256_add_epi32(a0.g, b0.g), _mm256_add_epi32(a1.g, b1.g));
            const __m256i bs = _mm256_hadd_epi32(_mm256_add_epi32(a0.b, b0.b), _mm256_add_epi32(a1.b, b1.b));
            const __m256i u = _mm256_add_epi32(_mm256_srai_epi32(weigh(rs, gs, bs, kUr, kUg, kUb, kCOffset), 18), centre);
            const __m256i v = _mm256_add_epi32(_mm256_srai_epi32(weigh(rs, gs, bs, kVr, kVg, kVb, kCOffset), 18), centre);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), pack(_mm256_or_si256(u, _mm256_slli_epi32(v, 8)), 2));
        }
        luma_plain(a, ya, x, width);
        luma_plain(b, yb, x, width);
        chroma_plain(a, b, uv, x / 2, width / 2);
    }
}

}  // namespace

void from_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height, Planes out) {
    if (cpu::use_avx2())
        from_rgb_avx2(rgb.data(), width, height, out);
    else
        from_rgb_plain(rgb.data(), width, height, out);
}

}  // namespace corvalune::video::nv12
