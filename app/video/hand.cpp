/*
 * small_picture opens an image through backdrop::open and fits it inside kSmallWidth ×
 * kSmallHeight as it will be shown. It asks the decoder for at least that size, premultiplies and
 * resamples to the exact size. The result is then turned by the image's transform and flattened
 * onto kSmallBackground.
 */
#include "app/video/hand.hpp"

#include <algorithm>

#include "app/video/backdrop.hpp"
#include "app/video/resample.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::video::hand {

Result<Picture> small_picture(const std::filesystem::path& path) {
    Result<backdrop::Opened> o = backdrop::open(path);
    if (!o) return Error{o.error()};
    const decode::Header& h = o->header;
    const double iw = h.width;
    const double ih = h.height;
    const bool quarter = (h.transform & 1) != 0;
    // The scaled size as stored; the shown size swaps it for a quarter turn.
    const double s = quarter ? num::min(kSmallWidth / ih, kSmallHeight / iw) : num::min(kSmallWidth / iw, kSmallHeight / ih);
    // Each side is at least 1 pixel, even for a very thin image.
    const std::uint32_t sw = std::max(num::round_saturate<std::uint32_t>(iw * s), 1u);
    const std::uint32_t sh = std::max(num::round_saturate<std::uint32_t>(ih * s), 1u);

    decode::Rgba picture;
    // The decoder may return more than sw × sh; resample brings the pixels to the exact size.
    if (decode::pixels(o->bytes, o->format, sw, sh, picture) != decode::Fault::none) {
        return Error{backdrop::unreadable(path)};
    }
    premultiply(picture.pixels);
    const std::vector<std::uint8_t> scaled = resample(picture.pixels, picture.width, picture.height, sw, sh, {0, 0, sw, sh});
    Picture out;
    out.width = static_cast<int>(quarter ? sh : sw);
    out.height = static_cast<int>(quarter ? sw : sh);
    out.pixels = flatten(turn(scaled, sw, sh, h.transform), kSmallBackground);
    return out;
}

}  // namespace corvalune::video::hand
