#pragma once
// The fixed files built into the window: the DejaVu faces that end every font
// chain and the window icon (a 256 x 256 RGBA PNG).
#include <cstdint>
#include <span>

namespace corvalune::gui {

enum class Embedded {
    dejavu_sans,
    dejavu_sans_mono,
    icon,
};

std::span<const std::uint8_t> embedded(Embedded which);

}  // namespace corvalune::gui
