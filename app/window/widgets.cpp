/*
 * Draws the shared small widgets on the toolkit's internal API. Framed buttons are built from its
 * button pieces so the whole text shows. Clickable text is an invisible button with the text drawn
 * over it, and links, tooltips and spacing build on the same pieces. Each text widget returns a
 * Response with its click, hover, hold and rectangle, and notes that rectangle under its text when
 * the context keeps a placement record. Colours come as 0xRRGGBB and are turned into draw colours
 * with the current alpha.
 */
#include "app/window/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "app/window/gui.hpp"
#include "app/window/line_breaks.hpp"

namespace corvalune::gui {
namespace {

// The hovered and pressed looks: the fill lightened toward white, as the dark
// theme lightens its own buttons.
ImVec4 lighter(std::uint32_t fill, float amount) {
    const ImVec4 c = rgb_vec(fill);
    // Each channel moves toward 1 by the given amount; for example, 0.2 with 0.12 gives 0.2 +
    // 0.8×0.12 = 0.296. Alpha is always 1.
    return ImVec4(c.x + (1.0f - c.x) * amount, c.y + (1.0f - c.y) * amount, c.z + (1.0f - c.z) * amount, 1.0f);
}

// A framed button over the box; the caller has placed the item (or not).
// Built from the toolkit's button pieces rather than its Button, which would
// hide whatever follows a "##" in the text.
Response framed(ImGuiID id, const ImRect& box, std::string_view text, const ImVec2& text_size, std::uint32_t fill) {
    Response r;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    r.clicked = ImGui::ButtonBehavior(box, id, &r.hovered, &r.held);
    // Pressed while hovered lightens by 0.22, hovered alone by 0.12, and otherwise the plain fill
    // is used.
    const ImVec4 look = r.held && r.hovered ? lighter(fill, 0.22f) : r.hovered ? lighter(fill, 0.12f) : rgb_vec(fill);
    ImGui::RenderNavHighlight(box, id);
    ImGui::RenderFrame(box.Min, box.Max, ImGui::GetColorU32(look), true, 4.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour::text));
    // The text is centred in the box and clipped to it.
    ImGui::RenderTextClippedEx(window->DrawList, box.Min, box.Max, text.data(), text.data() + text.size(), &text_size,
                               ImVec2(0.5f, 0.5f), &box);
    ImGui::PopStyleColor();
    r.min = box.Min;
    r.max = box.Max;
    return r;
}

// Notes where a text widget was drawn, when the context keeps a record.
Response placed(std::string_view text, const Response& r) {
    placed_at(text, r.min, r.max);
    return r;
}

}  // namespace

void placed_at(std::string_view name, ImVec2 min, ImVec2 max) {
    auto& record = extras(ImGui::GetCurrentContext()).placed;
    // Entries are keyed by text, so of two widgets with the same text, only the last one's
    // rectangle is kept.
    if (record) (*record)[std::string(name)] = {min, max};
}

Response act(std::string_view text, std::uint32_t fill) {
    const WithFont with(Family::proportional, 13.0f);
    const char* begin = text.data();
    const char* end = begin + text.size();
    const ImVec2 text_size = ImGui::CalcTextSize(begin, end);

    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // In a skipped window nothing is drawn, and the empty Response reports no click.
    if (window->SkipItems) return {};
    // The id comes from the text, so two buttons with the same text in one window share it.
    const ImGuiID id = window->GetID(begin, end);
    const ImVec2 size(text_size.x + 26.0f, 26.0f);
    const ImVec2 at = window->DC.CursorPos;
    const ImRect box(at, ImVec2(at.x + size.x, at.y + size.y));
    ImGui::ItemSize(size, ImGui::GetStyle().FramePadding.y);
    // ItemSize has already moved the layout; a clipped item still takes its space but gives an
    // empty Response.
    if (!ImGui::ItemAdd(box, id)) return {};
    return placed(text, framed(id, box, text, text_size, fill));
}

void hint(std::string_view text) {
    const WithFont with(Family::proportional, 12.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour::muted));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

Response button_in(std::string_view text, ImVec2 min, ImVec2 max, float points, std::uint32_t fill) {
    const WithFont with(Family::proportional, points);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Unlike act, no ItemSize call is made, so the layout's cursor stays where it was.
    if (window->SkipItems) return {};
    const ImGuiID id = window->GetID(text.data(), text.data() + text.size());
    const ImRect box(min, max);
    if (!ImGui::ItemAdd(box, id)) return {};
    const ImVec2 text_size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    return placed(text, framed(id, box, text, text_size, fill));
}

Response click_text(std::string_view text, float points, std::uint32_t colour, std::uint32_t hover, float wrap) {
    const WithFont with(Family::proportional, points);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    // Broken only at spaces, so that a web address moves whole to the next
    // line; the toolkit's wrap stays for a word wider than a whole line.
    const std::string lines = wrap > 0.0f ? break_at_spaces(text, wrap) : std::string(text);
    const char* begin = lines.data();
    const char* end = begin + lines.size();
    const ImVec2 size = ImGui::CalcTextSize(begin, end, false, wrap > 0.0f ? wrap : -1.0f);
    const ImVec2 at = window->DC.CursorPos;
    Response r;
    // The id is pushed from the original text, not the broken lines, so it stays the same whatever
    // the wrap width.
    ImGui::PushID(text.data(), text.data() + text.size());
    // The button is at least 1 by 1, so even an empty text still gets an item.
    r.clicked = ImGui::InvisibleButton("##text", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    ImGui::PopID();
    r.hovered = ImGui::IsItemHovered();
    r.held = ImGui::IsItemActive();
    r.min = ImGui::GetItemRectMin();
    r.max = ImGui::GetItemRectMax();
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The text is drawn at the cursor taken before the button moved it. A wrap width of 0 draws it
    // without wrapping.
    window->DrawList->AddText(nullptr, 0.0f, at, paint(r.hovered ? hover : colour), begin, end, wrap > 0.0f ? wrap : 0.0f);
    return placed(text, r);
}

void tooltip(std::string_view text, float wrap) {
    // The padding of a default-constructed style is pushed before BeginTooltip, so the tooltip
    // window takes it whatever the caller pushed.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImGuiStyle().WindowPadding);
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    ImGui::PopStyleVar();
}

Response link(std::string_view text, float points) {
    // The hover colour equals the normal one, so the underline is the only change on hover.
    const Response r = click_text(text, points, colour::link, colour::link);
    if (r.hovered) {
        ImDrawList& draw = *ImGui::GetWindowDrawList();
        draw.AddLine(ImVec2(r.min.x, r.max.y - 1.0f), ImVec2(r.max.x, r.max.y - 1.0f), paint(colour::link));
    }
    return r;
}

void space(float points) {
    // Example: 12 points with an item spacing of 4 gives an 8-point dummy. Below the spacing the
    // dummy has height 0, and only the spacing remains.
    ImGui::Dummy(ImVec2(0.0f, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

ImU32 paint(std::uint32_t hex) {
    // The colour goes through GetColorU32, which applies the style's current alpha.
    return ImGui::GetColorU32(rgb(hex));
}

}  // namespace corvalune::gui
