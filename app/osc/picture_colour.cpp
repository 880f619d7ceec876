/*
 * Works out a picture's vivid note colour and answers the asker with a status and a text. Any
 * failed check returns "failed" with its reason, which is empty when the first argument is missing
 * or not text. Success returns "color" with a hex code.
 */
#include "app/osc/picture_colour.hpp"

#include <cstdio>
#include <filesystem>

#include "app/video/backdrop.hpp"
#include "app/video/hand.hpp"
#include "app/video/palette.hpp"

namespace corvalune::osc {

PictureColour picture_colour(std::span<const Arg> args) {
    const std::string* path_text = args.empty() ? nullptr : args[0].if_string();
    if (!path_text) return {"failed", ""};
    const std::filesystem::path path(*path_text);
    // The path is checked before the picture is read, so a refused path fails without opening it.
    if (const Status allowed = video::backdrop::allowed(path); !allowed) return {"failed", allowed.error()};
    const Result<video::Picture> small = video::hand::small_picture(path);
    if (!small) return {"failed", small.error()};
    const video::Colour c = video::palette::vivid(small->pixels);
    char hex[8];
    // Eight bytes hold "#", six hex digits and the terminator; for example r=255, g=128, b=0 gives
    // "#FF8000".
    std::snprintf(hex, sizeof hex, "#%02X%02X%02X", c.r, c.g, c.b);
    return {"color", hex};
}

void answer_picture_colour(std::span<const Arg> args, const Peer& to) {
    const PictureColour colour = picture_colour(args);
    const Arg answer_args[] = {colour.status, colour.text};
    answer(to, "/cv/picture_color", answer_args);
}

}  // namespace corvalune::osc
