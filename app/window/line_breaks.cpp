#include "app/window/line_breaks.hpp"

#include <imgui.h>

namespace corvalune::gui {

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

std::string break_at_spaces(std::string_view text, float width) {
    return break_at_spaces(text, width, [](std::string_view piece) {
        return ImGui::CalcTextSize(piece.data(), piece.data() + piece.size()).x;
    });
}

}  // namespace corvalune::gui
