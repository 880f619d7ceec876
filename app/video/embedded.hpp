#pragma once
// The fixed files built into the video maker: its two text faces and the
// end-card icons.
#include <cstdint>
#include <span>

namespace corvalune::video {

enum class Embedded {
    manrope_semibold,
    manrope_extrabold,
    icon_ostrevik_150,
    icon_ostrevik_130,
    icon_corvalune_150,
    icon_corvalune_130,
};

std::span<const std::uint8_t> embedded(Embedded which);

}  // namespace corvalune::video
