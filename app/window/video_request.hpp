#pragma once
// The composing application's make-video ask, read into a video request. The
// arguments are read by position; one that is missing or of another type than
// the one its place accepts counts as absent. A bad word never fails the
// reading: it ends up as an error text inside the request, which the window
// then refuses with that text.
#include <span>

#include "app/osc/asks.hpp"
#include "app/osc/message.hpp"
#include "app/osc/socket.hpp"
#include "app/video/job/job.hpp"

namespace corvalune::live {

// The request of a make-video ask's arguments, answered to `from`.
video::Request read_video_ask(std::span<const osc::Arg> args, const osc::Peer& from);

}  // namespace corvalune::live
