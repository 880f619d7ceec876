#include "app/window/layout.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "app/window/widgets.hpp"

namespace corvalune::gui {

void label(std::string_view text, Family family, float points, std::uint32_t colour) {
    const WithFont with(family, points);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

void wrapped(std::string_view text, Family family, float points, std::uint32_t colour) {
    const WithFont with(family, points);
    const float width = ImGui::CalcWrapWidthForPos(ImGui::GetCursorScreenPos(), 0.0f);
    const std::string lines = break_at_spaces(text, width, [](std::string_view piece) {
        return ImGui::CalcTextSize(piece.data(), piece.data() + piece.size()).x;
    });
    // The toolkit still cuts a word wider than the whole line.
    ImGui::PushTextWrapPos(0.0f);
    label(lines, family, points, colour);
    ImGui::PopTextWrapPos();
}

std::string break_at_spaces(std::string_view text, float width,
                            const std::function<float(std::string_view)>& measure) {
    std::string out(text);
    std::size_t line = 0;                   // where the current line starts
    std::size_t space = std::string::npos;  // its last space so far
    for (std::size_t i = 0; i <= out.size(); ++i) {
        const bool end = i == out.size();
        if (!end && out[i] != ' ' && out[i] != '\n') continue;
        // A word ends at i: when the line up to it is too wide, the word
        // starts the next line.
        if (space != std::string::npos && measure(std::string_view(out).substr(line, i - line)) > width) {
            out[space] = '\n';
            line = space + 1;
        }
        if (end) break;
        if (out[i] == '\n') {
            line = i + 1;
            space = std::string::npos;
        } else {
            space = i;
        }
    }
    return out;
}

void centred_hint(std::string_view text) {
    const WithFont with(Family::proportional, 12.5f);
    const float offset = (26.0f - ImGui::GetTextLineHeight()) * 0.5f;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + offset);
    hint(text);
}

}  // namespace corvalune::gui
