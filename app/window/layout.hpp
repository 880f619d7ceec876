#pragma once
// Small layout helpers of the stand-alone dialogs: labels in a family, size
// and colour, and a hint beside a row of buttons.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/window/gui.hpp"

namespace corvalune::gui {

// One label, unwrapped.
void label(std::string_view text, Family family, float points, std::uint32_t colour);

// A label wrapped at the layout's right edge, only at spaces
// (line_breaks.hpp).
void wrapped(std::string_view text, Family family, float points, std::uint32_t colour);

// A hint placed on the same line as 26-point buttons, centred on them.
void centred_hint(std::string_view text);

}  // namespace corvalune::gui
