#pragma once
// The make-video dialog's picture preview: the whole picture small, the part
// the video shows framed and the rest darkened, the slider that moves that
// part, and the eyedropper that takes the note colour from the picture.
//
// The video scales the picture to cover its backdrop window (1080 x 1188 in
// the tall shape, 1920 x 560 in the wide one) and crops it along the one
// direction in which it overflows; the crop position 0..1000 says where along
// it the window lies. The preview repeats that geometry on the small copy.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/video/picture.hpp"
#include "app/window/input.hpp"
#include "app/window/video_box.hpp"
#include "engine/util/result.hpp"

namespace corvalune::video {

// Samples of a picture at most, however large the photo.
inline constexpr double kMostSamples = 12'000'000.0;

enum class Crop : std::uint8_t { horizontal, vertical, none };

// Builds the preview of a picture for a shape and theme: the sample picture
// (covered size scaled by k so that it holds at most 12,000,000 pixels),
// flattened onto the theme's background, and the small copy. Fails with the
// picture's sentence.
Result<Thumb> build_thumb(const std::filesystem::path& picture, bool landscape, ThemeName theme);

// Along which direction the picture overflows the window.
Crop crop_of(const Thumb& thumb);

// The window's rectangle in fractions of the picture (left, top, right,
// bottom) at a crop position; none when nothing is cropped.
struct Fractions {
    double x0 = 0;
    double y0 = 0;
    double x1 = 1;
    double y1 = 1;
};
std::optional<Fractions> crop_window(const Thumb& thumb, std::int64_t position);

// The colour the eyedropper takes at (u, v), fractions of the preview: the
// rounded mean of about 5 x 5 covered pixels around the point, the window
// kept inside the sample picture.
Colour eyedrop(const Thumb& thumb, double u, double v);

namespace hand {

// The dialog's preview, built or reused: none without a picture; a failure
// removes the picture and says why in the dialog's problem line.
const Thumb* thumb(VideoBox& box);

// Draws the preview with its crop window; with the eyedropper on, a click or
// drag on it takes the note colour.
void copy_ui(VideoBox& box, bool eyedropper);

// The slider row for a crop position with its end labels; answers the
// position as edited (the caller clamps and stores it).
std::int64_t position_row(const char* low, const char* high, std::int64_t position, Crop direction,
                          const gui::FrameKeys& keys);

}  // namespace hand

}  // namespace corvalune::video
