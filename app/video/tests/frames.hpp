#pragma once
// Reference pictures for the video tests: small PNGs in tests/data, compared
// with a tolerance that lets text rasterise a little differently (a newer
// FreeType), while a misplaced layer, text or key still fails. Whole frames
// are compared at a quarter of their size, averaged over 4 x 4 pixel boxes.
//
// CORVALUNE_WRITE_REFERENCES=1 writes the pictures instead of comparing.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/video/picture.hpp"

namespace corvalune::video::test {

inline std::filesystem::path reference_path(const std::string& name) {
    return std::filesystem::path(CORVALUNE_TEST_DATA) / (name + ".png");
}

// The picture at 1/4 of its size, each pixel the mean of a 4 x 4 box.
inline Picture quarter(const Picture& p) {
    Picture q(p.width / 4, p.height / 4, Colour{});
    for (int y = 0; y < q.height; ++y) {
        for (int x = 0; x < q.width; ++x) {
            for (int k = 0; k < 3; ++k) {
                unsigned sum = 0;
                for (int j = 0; j < 4; ++j) {
                    for (int i = 0; i < 4; ++i) sum += p.row(4 * y + j)[(4 * x + i) * 3 + k];
                }
                q.row(y)[x * 3 + k] = static_cast<std::uint8_t>((sum + 8) / 16);
            }
        }
    }
    return q;
}

inline bool write_png(const std::filesystem::path& path, const Picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(p.width);
    image.height = static_cast<png_uint_32>(p.height);
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, p.pixels.data(), 0, nullptr) != 0;
}

inline bool read_png(const std::filesystem::path& path, Picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    p = Picture(static_cast<int>(image.width), static_cast<int>(image.height), Colour{});
    return png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr) != 0;
}

// At most 0.5 % of the pixels may differ by more than 40 in a channel, and
// the mean difference stays under 1.5 levels.
inline void expect_like_reference(const Picture& actual, const std::string& name) {
    const std::filesystem::path path = reference_path(name);
    const char* write = std::getenv("CORVALUNE_WRITE_REFERENCES");
    if (write != nullptr && std::string(write) == "1") {
        ASSERT_TRUE(write_png(path, actual)) << path;
        return;
    }
    Picture expected;
    ASSERT_TRUE(read_png(path, expected)) << "missing reference " << path;
    ASSERT_EQ(expected.width, actual.width) << name;
    ASSERT_EQ(expected.height, actual.height) << name;
    std::size_t far = 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < actual.pixels.size(); i += 3) {
        int worst = 0;
        for (int k = 0; k < 3; ++k) {
            const int d = std::abs(actual.pixels[i + k] - expected.pixels[i + k]);
            worst = std::max(worst, d);
            sum += d;
        }
        if (worst > 40) ++far;
    }
    const std::size_t pixels = actual.pixels.size() / 3;
    EXPECT_LE(far, pixels / 200) << name << ": pixels far from the reference";
    EXPECT_LT(sum / static_cast<double>(actual.pixels.size()), 1.5) << name << ": mean difference";
    if (::testing::Test::HasFailure()) {
        const std::filesystem::path seen = std::filesystem::temp_directory_path() / (name + "-actual.png");
        write_png(seen, actual);
        ADD_FAILURE() << "the picture made is in " << seen;
    }
}

}  // namespace corvalune::video::test
