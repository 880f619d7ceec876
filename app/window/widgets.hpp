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

}  // namespace corvalune::gui
