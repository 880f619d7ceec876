#include "app/window/widgets.hpp"

#include <imgui_internal.h>

#include "app/window/gui.hpp"

namespace corvalune::gui {
namespace {

// The hovered and pressed looks: the fill lightened toward white, as the dark
// theme lightens its own buttons.
ImVec4 lighter(std::uint32_t fill, float amount) {
    const ImVec4 c = rgb_vec(fill);
    return ImVec4(c.x + (1.0f - c.x) * amount, c.y + (1.0f - c.y) * amount, c.z + (1.0f - c.z) * amount, 1.0f);
}

}  // namespace

Response act(std::string_view text, std::uint32_t fill) {
    const WithFont with(Family::proportional, 13.0f);
    const char* begin = text.data();
    const char* end = begin + text.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);

    Response r;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return r;
    // Built from the toolkit's button pieces rather than its Button, which
    // would hide whatever follows a "##" in the text.
    const ImGuiID id = window->GetID(begin, end);
    const ImVec2 size(text_size.x + 26.0f, 26.0f);
    const ImVec2 at = window->DC.CursorPos;
    const ImRect box(at, ImVec2(at.x + size.x, at.y + size.y));
    ImGui::ItemSize(size, ImGui::GetStyle().FramePadding.y);
    if (!ImGui::ItemAdd(box, id)) return r;
    seen(text, box.Min, box.Max);
    r.clicked = ImGui::ButtonBehavior(box, id, &r.hovered, &r.held);
    const ImVec4 look = r.held && r.hovered ? lighter(fill, 0.22f) : r.hovered ? lighter(fill, 0.12f) : rgb_vec(fill);
    ImGui::RenderNavHighlight(box, id);
    ImGui::RenderFrame(box.Min, box.Max, ImGui::GetColorU32(look), true, 4.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour::text));
    ImGui::RenderTextClippedEx(window->DrawList, box.Min, box.Max, begin, end, &text_size, ImVec2(0.5f, 0.5f), &box);
    ImGui::PopStyleColor();
    r.min = box.Min;
    r.max = box.Max;
    return r;
}

void hint(std::string_view text) {
    const WithFont with(Family::proportional, 12.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour::muted));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

}  // namespace corvalune::gui
