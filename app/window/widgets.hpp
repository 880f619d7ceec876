#pragma once
// The two small widgets the overlays and dialogs share, placed by the calling
// layout: an action button whose width follows its text, and a grey hint line.
#include <imgui.h>

#include <cstdint>
#include <string_view>

namespace corvalune::gui {

// What the toolkit answered for an item this frame.
struct Response {
    bool clicked = false;
    bool hovered = false;
    bool held = false;
    ImVec2 min;
    ImVec2 max;
};

// A framed button: its text at 13 points in the proportional family, the
// given fill (0xRRGGBB), corners of radius 4, 26 points high and 26 points
// wider than its text.
Response act(std::string_view text, std::uint32_t fill);

// A label at 12.5 points in #7E8694; it wraps when the layout wraps text.
void hint(std::string_view text);

// A framed button filling the rectangle exactly (corners of radius 4), its
// text centred at the given size in points in the proportional family, the
// given fill; placed without moving the layout's cursor.
Response button_in(std::string_view text, ImVec2 min, ImVec2 max, float points, std::uint32_t fill);

// A text that senses clicks, placed at the layout's cursor: the proportional
// family at the given size, wrapped at `wrap` points when wrap > 0, only at
// spaces (else one line). While the pointer is over it the pointer is a pointing hand and the
// text takes the hover colour.
Response click_text(std::string_view text, float points, std::uint32_t colour, std::uint32_t hover, float wrap = 0.0f);

// A hover text beside the pointer, wrapped `wrap` points after its left
// edge, inside the theme's window padding whatever the layout around it has
// pushed (the main panel draws with none).
void tooltip(std::string_view text, float wrap);

// A hyperlink showing its text in the link colour, underlined while hovered.
Response link(std::string_view text, float points);

// Vertical space of the given points between the items around it (the
// layout's own item spacing included).
void space(float points);

// Notes where an item was drawn under a name, when the context keeps a
// record (the text widgets note themselves by their text).
void placed_at(std::string_view name, ImVec2 min, ImVec2 max);

// A colour of the palette as drawn now: faded with the layout's alpha, as in
// a disabled area.
ImU32 paint(std::uint32_t hex);

}  // namespace corvalune::gui
