#pragma once
// The video maker reads its texts with the project's shared UTF-8 codec.
#include "engine/util/utf8.hpp"

namespace corvalune::video {
namespace utf8 = corvalune::utf8;
}  // namespace corvalune::video
