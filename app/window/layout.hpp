#pragma once
// Small layout helpers of the stand-alone dialogs: labels in a family, size
// and colour, and a hint beside a row of buttons.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/window/gui.hpp"

namespace corvalune::gui {

// One label, unwrapped.
void label(std::string_view text, Family family, float points, std::uint32_t colour);

// A label wrapped at the layout's right edge, only at spaces: the toolkit's
// own wrap also breaks after a full stop or a comma, which cuts numbers such
// as -24.8 in two.
void wrapped(std::string_view text, Family family, float points, std::uint32_t colour);

// The text with a line feed in place of each space where the next word would
// reach past `width` (as `measure` gives the width of a piece of a line). A
// word wider than a whole line keeps a line of its own.
std::string break_at_spaces(std::string_view text, float width,
                            const std::function<float(std::string_view)>& measure);

// A hint placed on the same line as 26-point buttons, centred on them.
void centred_hint(std::string_view text);

}  // namespace corvalune::gui
