#pragma once
// The video maker a stand-alone window program gives the window: each job on
// a thread of its own (video::Running), its replies to the requester over UDP.
#include <memory>

#include "app/video/job/running.hpp"
#include "app/window/outside.hpp"

namespace corvalune::live {

std::shared_ptr<VideoMaker> video_maker(video::Running::Options options = {});

}  // namespace corvalune::live
