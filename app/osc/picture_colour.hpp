#pragma once
// The answer to "/cv/picture_color": the vivid note colour of a picture, as
// the song-video maker would pick it, worked out on a thread of its own.
#include <span>
#include <string>

#include "app/osc/message.hpp"
#include "app/osc/socket.hpp"

namespace corvalune::osc {

struct PictureColour {
    std::string status;  // "color" or "failed"
    std::string text;    // "#RRGGBB", or why the picture could not be used
};

// The colour of the picture whose path is the first argument (a text; the
// caller has checked that it is one). Further arguments are not used.
PictureColour picture_colour(std::span<const Arg> args);

// Works the colour out and sends "/cv/picture_color" with the status and text
// to the asker, from a socket of its own.
void answer_picture_colour(std::span<const Arg> args, const Peer& to);

}  // namespace corvalune::osc
