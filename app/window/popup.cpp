/*
 * Draws the pop-up frame as two toolkit windows per frame. begin draws a borderless window over
 * the whole viewport that dims everything and catches clicks with an invisible button, then opens
 * the centred, auto-sizing box window and leaves its styles pushed. The caller's body draws inside
 * the box, and end closes it. begin and end must come in pairs, because end pops the three colours
 * and three style variables that begin left pushed.
 */
#include "app/window/popup.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "app/window/gui.hpp"

namespace corvalune::gui {
namespace {

// The box's inner margins; the toolkit's window padding is symmetric, so the
// larger bottom margin is made up below the body.
constexpr float kSide = 16.0f;
constexpr float kTop = 10.0f;
constexpr float kBottom = 14.0f;

constexpr ImGuiWindowFlags kFixed = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                    ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                    ImGuiWindowFlags_NoSavedSettings;

}  // namespace

float scroll_height(float window_height) {
    // Example: a 700-point window gives 652; a 100-point window gives the floor of 60.
    return std::max(window_height - 24.0f - 24.0f, 60.0f);
}

bool PopUp::begin() {
    const ImGuiViewport& screen = *ImGui::GetMainViewport();

    // The dimming layer: one widget over the whole window, above the panels.
    ImGui::SetNextWindowPos(screen.Pos);
    ImGui::SetNextWindowSize(screen.Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("##over the window", nullptr,
                 kFixed | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing);
    // The layer is raised to the front every frame so it covers the panels drawn earlier; the box
    // is then raised above it in the same way.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    ImGui::GetWindowDrawList()->AddRectFilled(screen.Pos, ImVec2(screen.Pos.x + screen.Size.x, screen.Pos.y + screen.Size.y),
                                              IM_COL32(0, 0, 0, 150));
    ImGui::SetCursorScreenPos(screen.Pos);
    // The button fills the layer, so any click outside the box lands on it. The sizes are kept at
    // least 1 because the toolkit does not accept a zero-sized button.
    const bool outside = ImGui::InvisibleButton("##dimming", ImVec2(std::max(screen.Size.x, 1.0f), std::max(screen.Size.y, 1.0f)));
    ImGui::End();
    ImGui::PopStyleVar(3);

    // The box, centred, above the layer.
    const float h = scroll_height(screen.Size.y);
    ImGui::SetNextWindowPos(ImVec2(screen.Pos.x + screen.Size.x * 0.5f, screen.Pos.y + screen.Size.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // The height cap adds the top and bottom margins back onto the scroll height, and the width is
    // capped at the viewport's.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0.0f, 0.0f), ImVec2(screen.Size.x, h + kTop + kBottom));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kSide, kTop));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 6.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 2.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, rgb_vec(colour::popup_border));
    ImGui::PushStyleColor(ImGuiCol_BorderShadow, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb_vec(colour::popup));
    // The text after ## is part of the window's identity but not its label, so each title gets its
    // own window state.
    const std::string id = "over the sheet##" + title;
    ImGui::Begin(id.c_str(), nullptr, kFixed | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    if (!title.empty()) {
        const WithFont strong(Family::strong, 14.0f);
        ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour::text));
        ImGui::TextUnformatted(title.c_str());
        ImGui::PopStyleColor();
        // ItemSpacing is subtracted so the gap under the title comes out at exactly 6 points.
        ImGui::Dummy(ImVec2(0.0f, 6.0f - ImGui::GetStyle().ItemSpacing.y));
    }
    return outside;
}

void PopUp::end() {
    // The symmetric padding already gives kTop at the bottom; this adds kBottom − kTop (4 points),
    // less the item spacing, to reach the full bottom margin.
    ImGui::Dummy(ImVec2(0.0f, kBottom - kTop - ImGui::GetStyle().ItemSpacing.y));
    ImGui::End();
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
}

}  // namespace corvalune::gui
