#pragma once
// What the video maker hands to others: the small copy of a picture that the
// make-video dialog previews and that the player's OSC picture-colour answer
// analyses (with palette::vivid).
#include <filesystem>

#include "app/video/picture.hpp"
#include "engine/util/result.hpp"

namespace corvalune::video::hand {

inline constexpr int kSmallWidth = 560;
inline constexpr int kSmallHeight = 240;
// What transparent parts of the small copy show.
inline constexpr Colour kSmallBackground{15, 17, 21};

// The whole picture, upright, scaled to fit within 560 x 240 pixels keeping
// its proportions (at least 1 x 1; small pictures are enlarged), transparent
// parts over #0F1115. The refusals of backdrop::open, or the couldn't-be-read
// text when the pixels do not decode.
Result<Picture> small_picture(const std::filesystem::path& path);

}  // namespace corvalune::video::hand
