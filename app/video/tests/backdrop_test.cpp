// Backdrop pictures: which paths may be used, the cover and crop, the
// treatments and the blur.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/video/backdrop.hpp"
#include "app/video/tests/pictures.hpp"
#include "engine/util/tests/scratch_folder.hpp"

using namespace corvalune;
using namespace corvalune::video;

namespace {

namespace fs = std::filesystem;
using Backdrop = test_support::ScratchFolder;

std::string refusal(const Status& s) { return s.ok() ? "" : s.error(); }

TEST_F(Backdrop, AllowedPathsAndTheirRefusals) {
    test::write_file(dir_ / "a.JPG", {1, 2, 3});
    test::write_file(dir_ / "b.png", {1});
    test::write_file(dir_ / "c.gif", {1});
    fs::create_directories(dir_ / "folder.png");
    fs::create_symlink(dir_ / "b.png", dir_ / "link.jpeg");
    {
        // Exactly the largest size allowed, and one byte more (sparse files).
        std::ofstream(dir_ / "limit.jpg").close();
        fs::resize_file(dir_ / "limit.jpg", backdrop::kMaxFileBytes);
        std::ofstream(dir_ / "over.jpg").close();
        fs::resize_file(dir_ / "over.jpg", backdrop::kMaxFileBytes + 1);
    }
    const std::string unreadable = " couldn't be read. Choose a JPEG or PNG photo.";
    const std::string gone = " isn't there any more.";
    const std::string large = " is too large. Choose one under 100 megapixels and 50 MB.";
    struct Case {
        fs::path path;
        std::string name;
        std::string sentence;  // empty: allowed
    };
    const Case cases[] = {
        {dir_ / "a.JPG", "a.JPG", ""},
        {dir_ / "b.png", "b.png", ""},
        {dir_ / "link.jpeg", "link.jpeg", ""},
        {dir_ / "limit.jpg", "limit.jpg", ""},
        {dir_ / "over.jpg", "over.jpg", large},
        {dir_ / "c.gif", "c.gif", unreadable},
        {dir_ / "missing.jpg", "missing.jpg", gone},
        {dir_ / "folder.png", "folder.png", gone},
        {"a.jpg", "a.jpg", unreadable},  // relative
        {"", "", unreadable},
        {dir_ / ".png", ".png", unreadable},  // a name that is all extension has none
        {fs::path("/" + std::string(1000, 'x') + ".jpg"), std::string(1000, 'x') + ".jpg", unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string().substr(0, 80));
        const Status s = backdrop::allowed(c.path);
        EXPECT_EQ(refusal(s), c.sentence.empty() ? "" : "The background picture " + c.name + c.sentence);
    }
    EXPECT_EQ(backdrop::local_path(dir_ / "a.JPG"), backdrop::Place::local);
    EXPECT_EQ(backdrop::local_path(dir_ / "not" / "yet" / "there.jpg"), backdrop::Place::local);
    EXPECT_EQ(backdrop::local_path("photos/a.jpg"), backdrop::Place::neither);
}

TEST(BackdropName, IsTheLastComponentAsText) {
    struct Case {
        fs::path path;
        std::string name;
    };
    const Case cases[] = {
        {"/photos/a.jpg", "a.jpg"},  {"/photos/holiday/", "holiday"}, {"/photos/a.jpg/.", "a.jpg"},
        {"/photos/..", "/photos/.."}, {"/", "/"},                      {"b.png", "b.png"},
        {"/p/caf\xC3\xA9.png", "caf\xC3\xA9.png"},  {"/p/bad\xFF.png", "bad\xEF\xBF\xBD.png"},
    };
    for (const Case& c : cases) EXPECT_EQ(backdrop::name_of(c.path), c.name) << c.path;
}

TEST(BackdropCover, ScalesToCoverAndMovesTheWindowAlongTheLongerSide) {
    using decode::Header;
    struct Case {
        Header h;
        std::uint32_t tw, th;
        double position;
        backdrop::Cover c;  // sw, sh, ox, oy, x, y, width, height
    };
    const Case cases[] = {
        // Wider than the window: scaled to its height, moved across.
        {{4000, 1000, 0}, 1000, 500, 0.0, {2000, 500, 0, 0, 0, 0, 1000, 500}},
        {{4000, 1000, 0}, 1000, 500, 0.5, {2000, 500, 500, 0, 500, 0, 1000, 500}},
        {{4000, 1000, 0}, 1000, 500, 1.0, {2000, 500, 1000, 0, 1000, 0, 1000, 500}},
        {{4000, 1000, 0}, 1000, 500, 7.0, {2000, 500, 1000, 0, 1000, 0, 1000, 500}},
        // Exactly the window's aspect: no offset whatever the position.
        {{2000, 1000, 0}, 1000, 500, 0.8, {1000, 500, 0, 0, 0, 0, 1000, 500}},
        // Taller than the window: moved down.
        {{1000, 1000, 0}, 1000, 500, 0.5, {1000, 1000, 0, 250, 0, 250, 1000, 500}},
        // A landscape phone photo turned upright (EXIF 6) covers a portrait
        // window from the shown picture: shown 1000 x 4000, stored 4000 x 1000.
        {{4000, 1000, 1}, 500, 1000, 0.5, {2000, 500, 0, 500, 500, 0, 1000, 500}},
        {{4000, 1000, 1}, 500, 1000, 0.0, {2000, 500, 0, 0, 0, 0, 1000, 500}},
        // Mirrored left to right: the window at the left shows the stored right.
        {{4000, 1000, 8}, 1000, 500, 0.0, {2000, 500, 0, 0, 1000, 0, 1000, 500}},
    };
    for (const Case& c : cases) {
        const backdrop::Cover got = backdrop::cover(c.h, c.tw, c.th, c.position);
        SCOPED_TRACE(std::to_string(c.h.width) + "x" + std::to_string(c.h.height) + " turn " +
                     std::to_string(c.h.transform) + " at " + std::to_string(c.position));
        EXPECT_EQ(got.sw, c.c.sw);
        EXPECT_EQ(got.sh, c.c.sh);
        EXPECT_EQ(got.ox, c.c.ox);
        EXPECT_EQ(got.oy, c.c.oy);
        EXPECT_EQ(got.x, c.c.x);
        EXPECT_EQ(got.y, c.c.y);
        EXPECT_EQ(got.width, c.c.width);
        EXPECT_EQ(got.height, c.c.height);
    }
}

constexpr Colour kRed{230, 20, 20};
constexpr Colour kBlue{20, 20, 230};

Colour pixel(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

TEST_F(Backdrop, LayerCropsTheShownPictureAtThePosition) {
    // 200 x 100, left half red and right half blue; turned by EXIF 6 it shows
    // 100 x 200 with red on top.
    std::vector<std::uint8_t> rgba;
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            const Colour c = x < 100 ? kRed : kBlue;
            rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
        }
    }
    test::write_file(dir_ / "flat.png", test::png(200, 100, rgba, true));
    test::write_file(dir_ / "turned.png", test::png(200, 100, rgba, true, 6u));
    struct Case {
        const char* file;
        double position;
        Colour first;  // near the window's top-left
        Colour last;   // near its bottom-right (away from the soft edge between the halves)
    };
    const Case cases[] = {
        {"flat.png", 0.0, kRed, kRed},     {"flat.png", 1.0, kBlue, kBlue},  {"flat.png", 0.5, kRed, kBlue},
        {"turned.png", 0.0, kRed, kRed},   {"turned.png", 1.0, kBlue, kBlue}, {"turned.png", 0.5, kRed, kBlue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.position));
        const Result<std::vector<std::uint8_t>> rgb = backdrop::layer(dir_ / c.file, 60, 60, c.position, 0, Colour{});
        ASSERT_TRUE(rgb.ok()) << rgb.error();
        ASSERT_EQ(rgb->size(), 60u * 60u * 3u);
        EXPECT_EQ(pixel(*rgb, 60, 10, 10), c.first);
        EXPECT_EQ(pixel(*rgb, 60, 49, 49), c.last);
    }
}

TEST_F(Backdrop, TreatmentsDimAndBlur) {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 64 * 64; ++i) rgba.insert(rgba.end(), {200, 100, 51, 255});
    test::write_file(dir_ / "solid.png", test::png(64, 64, rgba, true));
    const Colour background{10, 21, 30};
    for (std::uint8_t treatment = 0; treatment <= 2; ++treatment) {
        const Result<std::vector<std::uint8_t>> rgb =
            backdrop::layer(dir_ / "solid.png", 300, 200, 0.5, treatment, background);
        ASSERT_TRUE(rgb.ok()) << rgb.error();
        // Dimmed halfway to the background, halves rounded up; a blur leaves
        // a plain picture as it is.
        const Colour expected = treatment == 0 ? Colour{200, 100, 51} : Colour{105, 61, 41};
        for (std::uint32_t y : {0u, 100u, 199u}) {
            for (std::uint32_t x : {0u, 150u, 299u}) EXPECT_EQ(pixel(*rgb, 300, x, y), expected) << int(treatment);
        }
    }
}

TEST(BackdropBlur, AveragesABoxWithRepeatedEdges) {
    // One line of five pixels, radius 1: each becomes the rounded-down mean
    // (plus r for the rounding) of itself and its neighbours, edges repeated.
    std::vector<std::uint8_t> line = {0, 0, 0, 0, 0, 0, 90, 30, 3, 0, 0, 0, 0, 0, 0};
    backdrop::blur(line, 5, 1, 15, 3, 1);
    const std::vector<std::uint8_t> expected = {0, 0, 0, 30, 10, 1, 30, 10, 1, 30, 10, 1, 0, 0, 0};
    EXPECT_EQ(line, expected);

    // Columns of a 2 x 3 picture (step = one row), radius 2 reaching past both ends.
    std::vector<std::uint8_t> picture = {9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    backdrop::blur(picture, 3, 2, 3, 6, 2);
    // Column 0 holds 9, 0, 0: windows of indices -2..2 from each pixel.
    // Pixel 0: 9+9+9+0+0 = 27 -> (27+2)/5 = 5; pixel 1: 9+9+0+0+0 -> 4; pixel 2: 9+0+0+0+0 -> 2.
    EXPECT_EQ(picture[0], 5);
    EXPECT_EQ(picture[6], 4);
    EXPECT_EQ(picture[12], 2);
    EXPECT_EQ(picture[3], 0);  // column 1 stays black
}

}  // namespace
