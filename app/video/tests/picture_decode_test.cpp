// Decoding pictures: orientation, PNG and JPEG alike, and the refusal of
// pictures that are too large, truncated or lie about their size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/video/backdrop.hpp"
#include "app/video/decode.hpp"
#include "app/video/hand.hpp"
#include "app/video/tests/pictures.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::video;

namespace {

namespace fs = std::filesystem;

// Four colours far enough apart that a tolerance of 6 still tells every quadrant from the others.
constexpr Colour kRed{220, 30, 30};
constexpr Colour kGreen{30, 200, 40};
constexpr Colour kBlue{30, 40, 220};
constexpr Colour kWhite{240, 240, 240};

// 32 x 16: a quadrant of each colour, as stored.
Colour quadrants(int x, int y) {
    if (y < 8) return x < 16 ? kRed : kGreen;
    return x < 16 ? kBlue : kWhite;
}

// The tolerance applies to r, g and b separately; any one channel off by more fails.
bool near(Colour a, Colour b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Used only in failure messages, to print the colour found.
std::string text(Colour c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

using Decoding = test_support::ScratchFolder;

// Where the stored picture's top-left and top-right corners are shown, for
// each EXIF orientation: 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left.
struct Shown {
    // The EXIF orientation value, 1 to 8.
    unsigned orientation;
    // The shown corner where the stored top-left (red) quadrant ends up.
    int top_left;
    // The shown corner where the stored top-right (green) quadrant ends up.
    int top_right;
};
// E.g. orientation 6 shows the stored top-left at the top-right and the stored top-right at the
// bottom-right; 1 leaves both in place.
constexpr Shown kShown[] = {
    {1, 0, 1}, {2, 1, 0}, {3, 2, 3}, {4, 3, 2}, {5, 0, 3}, {6, 1, 2}, {7, 2, 1}, {8, 3, 0},
};

Colour corner(const Picture& p, int which) {
    // The middle of the shown quadrant, away from edges the scaling softens.
    const int x = (which == 0 || which == 3) ? p.width / 4 : 3 * p.width / 4;
    const int y = (which == 0 || which == 1) ? p.height / 4 : 3 * p.height / 4;
    return p.at(x, y);
}

TEST_F(Decoding, EveryExifOrientationShowsThePictureUpright) {
    const std::vector<std::uint8_t> rgb = test::rgb_of(32, 16, quadrants);
    std::vector<std::uint8_t> rgba;
    // The PNG gets the same pixels with an opaque alpha byte added, to match the true passed to
    // test::png below.
    for (std::size_t i = 0; i < rgb.size(); i += 3) rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    for (const Shown& s : kShown) {
        for (const bool as_png : {false, true}) {
            SCOPED_TRACE("orientation " + std::to_string(s.orientation) + (as_png ? " png" : " jpeg"));
            // Each pass writes over the same file name, so only the current orientation's file is
            // on disk.
            const fs::path path = dir_ / (as_png ? "turned.png" : "turned.jpg");
            test::write_file(path, as_png ? test::png(32, 16, rgba, true, s.orientation)
                                          : test::jpeg(32, 16, rgb, s.orientation));
            const Result<Picture> small = hand::small_picture(path);
            ASSERT_TRUE(small.ok()) << small.error();
            // 32 x 16 fits 560 x 240 at 15 times; turned, 16 x 32 at 7.5 times.
            const bool quarter = s.orientation >= 5;
            EXPECT_EQ(small->width, quarter ? 120 : 480);
            EXPECT_EQ(small->height, 240);
            EXPECT_TRUE(near(corner(*small, s.top_left), kRed, 6)) << text(corner(*small, s.top_left));
            EXPECT_TRUE(near(corner(*small, s.top_right), kGreen, 6)) << text(corner(*small, s.top_right));
        }
    }
}

TEST_F(Decoding, PngAndJpegGiveTheSamePixels) {
    const std::vector<std::uint8_t> rgb = test::rgb_of(64, 48, [](int x, int y) {
        return Colour{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
                      static_cast<std::uint8_t>(255 - x * 2)};
    });
    test::write_file(dir_ / "a.png", test::png(64, 48, rgb, false));
    test::write_file(dir_ / "a.jpg", test::jpeg(64, 48, rgb, std::nullopt, 100));
    const Result<Picture> p = hand::small_picture(dir_ / "a.png");
    const Result<Picture> j = hand::small_picture(dir_ / "a.jpg");
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(j.ok()) << j.error();
    // 64 x 48 scales by 5 to 320 x 240, the same 4:3 shape inside 560 x 240.
    ASSERT_EQ(p->width, 320);
    ASSERT_EQ(p->height, 240);
    ASSERT_EQ(j->width, p->width);
    ASSERT_EQ(j->height, p->height);
    int worst = 0;
    // worst is the largest difference of any single byte between the PNG and JPEG decodings.
    for (std::size_t i = 0; i < p->pixels.size(); ++i) worst = std::max(worst, std::abs(p->pixels[i] - j->pixels[i]));
    EXPECT_LE(worst, 4);
    // A ramp keeps its values through the scaling: output pixel (160, 120)
    // lies at source (31.6, 23.6), whose colour is (126.4, 118, 191.8).
    EXPECT_TRUE(near(p->at(160, 120), Colour{126, 118, 192}, 1)) << text(p->at(160, 120));
}

TEST_F(Decoding, TransparentPartsShowTheBackground) {
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 10; ++y) {
        // The left half is fully transparent and the right half opaque white.
        for (int x = 0; x < 20; ++x) rgba.insert(rgba.end(), {255, 255, 255, static_cast<std::uint8_t>(x < 10 ? 0 : 255)});
    }
    test::write_file(dir_ / "clear.png", test::png(20, 10, rgba, true));
    const Result<Picture> small = hand::small_picture(dir_ / "clear.png");
    ASSERT_TRUE(small.ok()) << small.error();
    // 20 x 10 scales by 24 to 480 x 240, so x 10 falls in the transparent half and x 470 in the
    // opaque one.
    EXPECT_EQ(small->at(10, 100), hand::kSmallBackground);
    EXPECT_EQ(small->at(470, 100), (Colour{255, 255, 255}));
    const Result<std::vector<std::uint8_t>> layer =
        backdrop::layer(dir_ / "clear.png", 40, 20, 0.5, 0, Colour{1, 2, 3});
    ASSERT_TRUE(layer.ok()) << layer.error();
    EXPECT_EQ((*layer)[0], 1);
    EXPECT_EQ((*layer)[1], 2);
    EXPECT_EQ((*layer)[2], 3);
}

// The cases set the limits at 20000 a side and 100 million pixels: 20000 x 5000 passes and one
// more row fails; a zero side is unreadable, and 2^40 x 2^40, whose product does not fit in 64
// bits, must still come out too large.
TEST(DecodeSize, IsCheckedBeforeAnyPixel) {
    using decode::Fault;
    struct Case {
        std::uint64_t w, h;
        Fault fault;
    };
    const Case cases[] = {
        {20000, 5000, Fault::none},      {20000, 5001, Fault::too_large}, {20001, 10, Fault::too_large},
        {10, 20001, Fault::too_large},   {0, 10, Fault::unreadable},      {10, 0, Fault::unreadable},
        {1, 1, Fault::none},             {1ull << 40, 1ull << 40, Fault::too_large},
    };
    for (const Case& c : cases) EXPECT_EQ(decode::check_size(c.w, c.h), c.fault) << c.w << " x " << c.h;
}

// A PNG whose header claims another size, its CRC made good.
std::vector<std::uint8_t> png_claiming(std::uint32_t w, std::uint32_t h) {
    // A valid 4 x 4 grey PNG whose IHDR width and height, at bytes 16 and 20 after the signature
    // and chunk header, are overwritten big-endian.
    std::vector<std::uint8_t> bytes = test::png(4, 4, std::vector<std::uint8_t>(48, 128), false);
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
        bytes[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
    }
    // The IHDR CRC covers the chunk type and 13 data bytes, 17 bytes from offset 12, and sits at
    // 29; remaking it means the decoder fails on the size, not on the checksum.
    const std::uint32_t crc = test::crc32(&bytes[12], 17);
    for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    return bytes;
}

// A JPEG whose frame header claims another size.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t w, std::uint16_t h) {
    std::vector<std::uint8_t> bytes = test::jpeg(16, 16, std::vector<std::uint8_t>(16 * 16 * 3, 90));
    // The search starts after the 2-byte start marker and stops 8 bytes before the end, so every
    // write below stays in range.
    for (std::size_t i = 2; i + 8 < bytes.size(); ++i) {
        // After the 0xFF 0xC0 frame marker come a 2-byte length and a 1-byte precision, so height
        // sits at +5 and width at +7, both big-endian.
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + 5] = static_cast<std::uint8_t>(h >> 8);
            bytes[i + 6] = static_cast<std::uint8_t>(h);
            bytes[i + 7] = static_cast<std::uint8_t>(w >> 8);
            bytes[i + 8] = static_cast<std::uint8_t>(w);
            break;
        }
    }
    return bytes;
}

// A PNG with a chunk after the header that claims two gigabytes.
std::vector<std::uint8_t> png_with_long_chunk() {
    std::vector<std::uint8_t> bytes = test::png(4, 4, std::vector<std::uint8_t>(48, 128), false);
    const std::uint8_t chunk[] = {0x7A, 0, 0, 0x18, 'e', 'X', 'I', 'f', 'M', 'M', 0, 42};
    // Offset 33 is right after the IHDR chunk: 8 signature bytes plus 25 for the chunk.
    bytes.insert(bytes.begin() + 33, std::begin(chunk), std::end(chunk));
    return bytes;
}

// Each damaged file goes through both hand::small_picture and backdrop::layer, which must fail
// with the same sentence beginning with the file's name.
TEST_F(Decoding, DamagedPicturesAreRefusedWithTheirSentence) {
    const std::vector<std::uint8_t> rgb = test::rgb_of(64, 64, [](int x, int y) {
        return Colour{static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 3), 7};
    });
    const std::vector<std::uint8_t> good_jpeg = test::jpeg(64, 64, rgb);
    const std::vector<std::uint8_t> good_png = test::png(64, 64, rgb, false);
    const std::string unreadable = " couldn't be read. Choose a JPEG or PNG photo.";
    const std::string too_large = " is too large. Choose one under 100 megapixels and 50 MB.";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string sentence;
    };
    const Case cases[] = {
        {"half.jpg", {good_jpeg.begin(), good_jpeg.begin() + static_cast<long>(good_jpeg.size() / 2)}, unreadable},
        {"half.png", {good_png.begin(), good_png.begin() + static_cast<long>(good_png.size() / 2)}, unreadable},
        {"no-end.png", {good_png.begin(), good_png.end() - 12}, ""},  // only the end chunk gone: the pixels are all there
        {"empty.jpg", {}, unreadable},
        {"jpeg-inside.png", good_jpeg, unreadable},
        {"png-inside.jpg", good_png, unreadable},
        {"claims-more.png", png_claiming(4000, 3000), unreadable},
        {"claims-more.jpg", jpeg_claiming(4000, 3000), unreadable},
        {"too-wide.png", png_claiming(20001, 10), too_large},
        {"too-many.png", png_claiming(20000, 5001), too_large},
        {"too-wide.jpg", jpeg_claiming(20001, 10), too_large},
        {"too-many.jpg", jpeg_claiming(20000, 5001), too_large},
        {"zero.png", png_claiming(0, 10), unreadable},
        {"long-chunk.png", png_with_long_chunk(), unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir_ / c.name, c.bytes);
        const Result<Picture> small = hand::small_picture(dir_ / c.name);
        const Result<std::vector<std::uint8_t>> layer = backdrop::layer(dir_ / c.name, 100, 50, 0.5, 2, Colour{});
        // An empty sentence marks a file both readers must accept.
        if (c.sentence.empty()) {
            EXPECT_TRUE(small.ok()) << small.error();
            EXPECT_TRUE(layer.ok()) << layer.error();
            continue;
        }
        const std::string expected = std::string("The background picture ") + c.name + c.sentence;
        ASSERT_FALSE(small.ok());
        EXPECT_EQ(small.error(), expected);
        ASSERT_FALSE(layer.ok());
        EXPECT_EQ(layer.error(), expected);
    }
}

// Each case asks for at least a width and height; the decoding picks the smallest shrink that
// meets both, e.g. 101 x 10 rules out 100 wide and gives 200 x 150, while 4000 x 3000 cannot be
// met and gives the full 800 x 600, never enlarged.
TEST(DecodeJpeg, ShrinksWhileDecodingOnlyDownToTheSizeAsked) {
    const std::vector<std::uint8_t> rgb = test::rgb_of(800, 600, [](int x, int y) {
        return Colour{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 50};
    });
    const std::vector<std::uint8_t> bytes = test::jpeg(800, 600, rgb);
    struct Case {
        std::uint32_t at_least_w, at_least_h, w, h;
    };
    const Case cases[] = {{0, 0, 100, 75}, {100, 75, 100, 75}, {101, 10, 200, 150}, {560, 240, 600, 450},
                          {800, 600, 800, 600}, {4000, 3000, 800, 600}};
    for (const Case& c : cases) {
        decode::Rgba out;
        ASSERT_EQ(decode::pixels(bytes, decode::Format::jpeg, c.at_least_w, c.at_least_h, out), decode::Fault::none);
        EXPECT_EQ(out.width, c.w) << c.at_least_w;
        EXPECT_EQ(out.height, c.h) << c.at_least_h;
        // Four bytes a pixel, RGBA, at the reduced size.
        EXPECT_EQ(out.pixels.size(), static_cast<std::size_t>(c.w) * c.h * 4);
    }
}

}  // namespace
