#pragma once
// Small layout helpers of the stand-alone dialogs: vertical space in points,
// labels in a family, size and colour, and the sentence form of an error.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/window/gui.hpp"

namespace corvalune::gui {

// Space of `points` between the last item and the next (the layout's own
// item spacing included).
void space(float points);

// One label, unwrapped.
void label(std::string_view text, Family family, float points, std::uint32_t colour);

// A label wrapped at the layout's right edge.
void wrapped(std::string_view text, Family family, float points, std::uint32_t colour);

// A hint placed on the same line as 26-point buttons, centred on them.
void centred_hint(std::string_view text);

// The text with every trailing full stop removed, for embedding in a sentence.
std::string without_full_stops(std::string_view text);

}  // namespace corvalune::gui
