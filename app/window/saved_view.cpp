/*
 * Draws one frame of the box that reports a written file. It shows the heading and note, then a
 * clickable, wrapped path field. A click or a Ctrl+C press records a Copy with the time and the
 * clipboard's answer in the caller's Copied state. copy_line turns that state into the line under
 * the path. The state lives with the caller across frames, so "Copied." shows for two seconds
 * after a copy succeeds and the hint then returns. The function returns the code of a pressed
 * button, or nothing when none was pressed this frame.
 */
#include "app/window/saved_view.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "app/window/gui.hpp"
#include "app/window/layout.hpp"
#include "app/window/lite.hpp"
#include "app/window/widgets.hpp"
#include "engine/util/utf8.hpp"

namespace corvalune::video::hand {
namespace {

// The wrap width for the path text; the field is this plus twice the horizontal margin wide.
constexpr float kPathWidth = 544.0f;
const ImVec2 kPathMargin(8.0f, 5.0f);
constexpr auto kCopiedFor = std::chrono::seconds(2);

bool ctrl_c(const gui::FrameKeys& keys) {
    // Only a key-down event of C with Ctrl held in this frame's events counts; a release or a C
    // without Ctrl does not.
    return std::any_of(keys.events.begin(), keys.events.end(),
                       [](const gui::KeyEvent& e) { return e.down && e.key == gui::Key::c && e.mods.ctrl; });
}

}  // namespace

std::string copy_line(const Copied& copied, std::chrono::steady_clock::time_point now) {
    constexpr const char* kHint = "A click on the path, or Ctrl+C, copies it.";
    // No copy has been tried yet.
    if (!copied) return kHint;
    // A failed copy keeps its error line until a later copy replaces the state, whatever its age.
    if (!copied->result) return "The path couldn't be copied: " + live::without_stops(copied->result.error()) + ".";
    // A clock that went back cannot tell the age: the copy counts as fresh.
    if (now < copied->at || now - copied->at < kCopiedFor) return "Copied.";
    // A successful copy two seconds old or more falls back to the hint.
    return kHint;
}

std::optional<std::uint8_t> saved_ui(std::string_view heading, const std::filesystem::path& path,
                                     const std::optional<std::string>& note, Copied& copied, std::string_view first,
                                     const gui::FrameKeys& keys,
                                     const std::function<Status(std::string_view)>& copy) {
    gui::label(heading, gui::Family::proportional, 16.0f, gui::colour::text);
    gui::space(6.0f);
    if (note) {
        gui::wrapped(*note, gui::Family::proportional, 13.0f, gui::colour::muted);
        gui::space(4.0f);
    }

    // The path field: the path wrapped in a dark frame that copies it when clicked.
    const std::string shown = utf8::lossy(path.string());
    bool clicked = false;
    {
        const gui::WithFont with(gui::Family::proportional, 13.5f);
        // The path's height wrapped at kPathWidth decides the field's height, so a long path makes
        // the field taller rather than wider.
        const ImVec2 text = ImGui::CalcTextSize(shown.c_str(), nullptr, false, kPathWidth);
        // The corner is read before the button moves the cursor on, so the frame and text are
        // drawn where the button sits.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const ImVec2 size(kPathWidth + 2.0f * kPathMargin.x, text.y + 2.0f * kPathMargin.y);
        clicked = ImGui::InvisibleButton("##saved path", size);
        gui::placed_at("saved path", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), gui::rgb(gui::colour::panel), 4.0f);
        draw->AddText(nullptr, 0.0f, ImVec2(at.x + kPathMargin.x, at.y + kPathMargin.y), gui::rgb(gui::colour::text),
                      shown.c_str(), nullptr, kPathWidth);
    }
    const auto now = std::chrono::steady_clock::now();
    // Every click or Ctrl+C copies again and restarts the two-second window with a fresh time.
    if (clicked || ctrl_c(keys)) copied = Copy{now, copy(shown)};

    gui::space(2.0f);
    const std::string line = copy_line(copied, now);
    gui::hint(line);
    // While "Copied." shows, a repaint is asked for every 0.2 s so the line reverts to the hint
    // without any input.
    if (copied && copied->result && line == "Copied.") gui::request_repaint(ImGui::GetCurrentContext(), 0.2);

    gui::space(8.0f);
    std::optional<std::uint8_t> answer;
    // If several buttons report a click in one frame, the last of them checked wins.
    if (gui::act(first, gui::colour::confirm).clicked) answer = kSavedFirst;
    ImGui::SameLine();
    if (gui::act("Open in File Explorer", gui::colour::chosen).clicked) answer = kSavedShow;
    ImGui::SameLine();
    if (gui::act("Close", gui::colour::button).clicked) answer = kSavedClose;
    ImGui::SameLine();
    gui::centred_hint("Esc: close");
    return answer;
}

}  // namespace corvalune::video::hand
