/*
 * Small text helpers that set a font family, size and colour for the current scope. Wrapped text
 * is broken only at spaces by break_at_spaces, and a hint is centred vertically on a row of
 * 26-point buttons.
 */
#include "app/window/layout.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "app/window/line_breaks.hpp"
#include "app/window/widgets.hpp"

namespace corvalune::gui {

void label(std::string_view text, Family family, float points, std::uint32_t colour) {
    const WithFont with(family, points);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour));
    // Given an end pointer, so a string_view that is not null-terminated is drawn correctly.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

void wrapped(std::string_view text, Family family, float points, std::uint32_t colour) {
    const WithFont with(family, points);
    // A wrap position of 0 means the window's content edge, measured from the cursor.
    const float width = ImGui::CalcWrapWidthForPos(ImGui::GetCursorScreenPos(), 0.0f);
    const std::string lines = break_at_spaces(text, width);
    // The toolkit still cuts a word wider than the whole line.
    ImGui::PushTextWrapPos(0.0f);
    label(lines, family, points, colour);
    ImGui::PopTextWrapPos();
}

void centred_hint(std::string_view text) {
    const WithFont with(Family::proportional, 12.5f);
    // Half of the spare height: a 15-point line is moved down 5.5 points.
    const float offset = (26.0f - ImGui::GetTextLineHeight()) * 0.5f;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + offset);
    hint(text);
}

}  // namespace corvalune::gui
