#include "app/window/layout.hpp"

#include <algorithm>

#include "app/window/widgets.hpp"

namespace corvalune::gui {

void label(std::string_view text, Family family, float points, std::uint32_t colour) {
    const WithFont with(family, points);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

void wrapped(std::string_view text, Family family, float points, std::uint32_t colour) {
    ImGui::PushTextWrapPos(0.0f);
    label(text, family, points, colour);
    ImGui::PopTextWrapPos();
}

void centred_hint(std::string_view text) {
    const WithFont with(Family::proportional, 12.5f);
    const float offset = (26.0f - ImGui::GetTextLineHeight()) * 0.5f;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + offset);
    hint(text);
}

}  // namespace corvalune::gui
