// The main panel: header, controls row, volume row with the level meters,
// the keyboard and pedals (keyboard.cpp) and the status row with the footer
// links. Laid out anew every frame in points from the design rectangle's
// edges; every colour goes through gui::paint so that the whole panel fades
// while an overlay covers it.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <string>

#include "app/window/gui.hpp"
#include "app/window/icon.hpp"
#include "app/window/lite.hpp"
#include "app/window/panel.hpp"
#include "app/window/widgets.hpp"

namespace corvalune::live {
namespace {

// A label of the controls and volume rows: 12.5 points, muted, its left edge
// at x and its middle at y.
void label(const char* text, float x, float y) {
    const gui::WithFont with(gui::Family::proportional, 12.5f);
    const float h = ImGui::GetFontSize();
    // Half the font size above y puts the middle of the line at y.
    ImGui::GetWindowDrawList()->AddText(ImVec2(x, y - h * 0.5f), gui::paint(gui::colour::muted), text);
}

// A text whose left edge is at x and middle at y, clipped to the rectangle.
void text_in(const std::string& text, float x, float y, std::uint32_t colour, ImVec2 clip_min, ImVec2 clip_max) {
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    // The clip is intersected with the one already in force, so text never spills outside the
    // window either.
    draw.PushClipRect(clip_min, clip_max, true);
    draw.AddText(ImVec2(x, y - ImGui::GetFontSize() * 0.5f), gui::paint(colour), text.c_str());
    draw.PopClipRect();
}

float measured(std::string_view text) {
    // Width in the font pushed at the call; status_line passes this to footer while its 12-point
    // font is held.
    return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

}  // namespace

std::string without_stops(std::string text) {
    while (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

void Lite::open_page(std::string_view address) {
    if (const Status opened = shell.open(address); !opened) {
        // The address goes into the status line so the user can reach the page by hand.
        status = "Can't open the web page: " + without_stops(opened.error()) + ". It's at " + std::string(address);
    }
}

void Lite::screen(ImVec2 min, ImVec2 max) {
    // Only the left, top and right edges are taken; every height below is a fixed offset from the
    // top.
    const Design d{min.x, min.y, max.x};
    header(d);

    // Stand-alone puts the room picker at 502, right of its MIDI in and Output pickers, which end
    // at 472.
    const float room_x = d.x0 + (hosted ? 12.0f : 502.0f);
    const auto picker = [this, &d, room_x] { return room_picker(d, room_x); };
    // With a mode, its controls row decides when to draw the picker; without one, the picker is
    // drawn alone and its choice applied at once.
    if (mode_) {
        mode_->controls_row(*this, d, picker);
    } else if (const std::optional<std::size_t> chosen = picker()) {
        choose_room(*chosen);
    }

    volume_row(d);
    keys_and_pedals(d);
    status_line(d);
}

void Lite::header(const Design& d) {
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    draw.AddRectFilled(ImVec2(d.x0, d.y0), ImVec2(d.x1, d.y0 + 44.0f), gui::paint(gui::colour::header));
    draw.AddImage(gui::icon(ImGui::GetCurrentContext()), ImVec2(d.x0 + 12.0f, d.y0 + 9.0f),
                  ImVec2(d.x0 + 38.0f, d.y0 + 35.0f), ImVec2(0, 0), ImVec2(1, 1), gui::paint(0xFFFFFF));
    {
        const gui::WithFont strong(gui::Family::strong, 17.0f);
        const std::string title(kProductLine);
        // The title is clipped to the 44-point header band.
        text_in(title, d.x0 + 47.0f, d.y0 + 22.0f, gui::colour::text, ImVec2(d.x0, d.y0), ImVec2(d.x1, d.y0 + 44.0f));
    }
    if (gui::button_in("Help", ImVec2(d.x1 - 150.0f, d.y0 + 10.0f), ImVec2(d.x1 - 90.0f, d.y0 + 34.0f), 13.5f,
                       gui::colour::button)
            .clicked) {
        overlay = Help{};
    }
    if (gui::button_in("About", ImVec2(d.x1 - 82.0f, d.y0 + 10.0f), ImVec2(d.x1 - 12.0f, d.y0 + 34.0f), 13.5f,
                       gui::colour::button)
            .clicked) {
        overlay = About{};
    }
}

std::optional<std::size_t> Lite::room_picker(const Design& d, float x) {
    label("Room", x, d.y0 + 62.0f);
    const gui::WithFont with(gui::Family::proportional, 13.5f);
    ImGui::SetCursorScreenPos(ImVec2(x, d.y0 + 72.0f));
    ImGui::SetNextItemWidth(180.0f);
    // A face 26 points high.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(ImGui::GetStyle().FramePadding.x, (26.0f - ImGui::GetFontSize()) * 0.5f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, gui::rgb_vec(gui::colour::button));
    ImGui::PushStyleColor(ImGuiCol_Button, gui::rgb_vec(gui::colour::button));
    std::optional<std::size_t> chosen;
    // A room index past the table shows the first room's name.
    const std::string face(kRooms[room < kRooms.size() ? room : 0]);
    if (ImGui::BeginCombo("##room", face.c_str())) {
        // The padding is popped in both branches right after BeginCombo, so it shapes the face but
        // not the open list's entries.
        ImGui::PopStyleVar();
        for (std::size_t r = 0; r < kRooms.size(); ++r) {
            const std::string name(kRooms[r]);
            // Only a clicked entry is returned; the caller applies it.
            if (ImGui::Selectable(name.c_str(), r == room)) chosen = r;
        }
        ImGui::EndCombo();
    } else {
        ImGui::PopStyleVar();
    }
    // Pops both colours pushed above.
    ImGui::PopStyleColor(2);
    return chosen;
}

void Lite::volume_row(const Design& d) {
    label("Volume", d.x0 + 12.0f, d.y0 + 124.0f);
    const float top = d.y0 + 134.0f;
    const float bottom = d.y0 + 160.0f;
    if (gui::button_in("\u2212", ImVec2(d.x0 + 12.0f, top), ImVec2(d.x0 + 40.0f, bottom), 13.5f, gui::colour::button)
            .clicked) {
        set_volume(volume - 1.0f);
    }
    {
        const gui::WithFont mono(gui::Family::monospace, 13.5f);
        const std::string value = volume_text(volume);
        const ImVec2 size = ImGui::CalcTextSize(value.c_str());
        // The value is centred at x0 + 76, midway between the − button ending at 40 and the +
        // button starting at 112.
        ImGui::GetWindowDrawList()->AddText(ImVec2(d.x0 + 76.0f - size.x * 0.5f, d.y0 + 147.0f - size.y * 0.5f),
                                            gui::paint(gui::colour::text), value.c_str());
    }
    if (gui::button_in("+", ImVec2(d.x0 + 112.0f, top), ImVec2(d.x0 + 140.0f, bottom), 13.5f, gui::colour::button)
            .clicked) {
        set_volume(volume + 1.0f);
    }
    if (gui::button_in("All notes off", ImVec2(d.x0 + 164.0f, top), ImVec2(d.x0 + 294.0f, bottom), 13.5f,
                       gui::colour::button)
            .clicked) {
        // Sends a Reset command to the player's command queue.
        player_->commands.send(Cmd{Cmd::Reset{}});
        status = "All notes off.";
    }

    label("Level", d.x0 + 324.0f, d.y0 + 124.0f);
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    const float left = d.x0 + 324.0f;
    const float right = d.x1 - 12.0f;
    for (std::size_t side = 0; side < 2; ++side) {
        // Two 9-point bars, one per side, at y0 + 136 and y0 + 148, over a track drawn full width.
        const float y = d.y0 + (side == 0 ? 136.0f : 148.0f);
        draw.AddRectFilled(ImVec2(left, y), ImVec2(right, y + 9.0f), gui::paint(gui::colour::track), 2.0f);
        const MeterBar bar = meter_bar(meters[side]);
        if (bar.fraction > 0.0f) {
            // The fill spans fraction × the track width from the left edge; a zero or negative
            // fraction draws no fill.
            draw.AddRectFilled(ImVec2(left, y), ImVec2(left + bar.fraction * (right - left), y + 9.0f),
                               gui::paint(bar.fill), 2.0f);
        }
    }
}

void Lite::status_line(const Design& d) {
    const float top = d.y0 + 274.0f;
    const float bottom = d.y0 + 298.0f;
    const float middle = d.y0 + 286.0f;
    // With a mode, its status button returns the x where the button begins, so links and text stop
    // short of it.
    const float right_limit = mode_ ? mode_->status_button(*this, d) : d.x1 - 12.0f;

    std::optional<float> band_width;
    std::optional<std::string> band;
    Footer links;
    {
        const gui::WithFont small(gui::Family::proportional, 12.0f);
        links = footer(right_limit, measured);
        std::array<float, 16> levels{};
        // The 16 band levels are atomics read one by one, each a separate load.
        for (std::size_t c = 0; c < levels.size(); ++c) levels[c] = player_->stats->levels_db[c].load();
        band = band_level_line(levels);
        if (band) band_width = measured(*band);

        for (std::size_t i = 0; i < links.pieces.size(); ++i) {
            const FooterPiece& piece = links.pieces[i];
            bool hovered = false;
            if (!piece.link.empty()) {
                ImGui::SetCursorScreenPos(ImVec2(piece.x, top));
                // PushID(i) gives each "##footer" button its own ID.
                ImGui::PushID(static_cast<int>(i));
                // The width is at least 1 because Dear ImGui asserts on a zero-sized
                // InvisibleButton.
                const bool clicked = ImGui::InvisibleButton("##footer", ImVec2(std::max(piece.width, 1.0f), bottom - top));
                ImGui::PopID();
                hovered = ImGui::IsItemHovered();
                if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
                if (clicked) open_page(piece.link);
            }
            // Pieces without a link get no button and stay muted; linked ones turn to the text
            // colour on hover.
            text_in(piece.text, piece.x, middle, hovered ? gui::colour::text : gui::colour::muted, ImVec2(piece.x, top),
                    ImVec2(piece.x + piece.width + 1.0f, bottom));
        }
    }
    // status_row places the band level line, when it fits, and gives the status text's right edge.
    const StatusRow row = status_row(links.start, band_width);
    if (band && row.band) {
        const gui::WithFont small(gui::Family::proportional, 12.0f);
        text_in(*band, (*row.band)[0], middle, gui::colour::muted, ImVec2((*row.band)[0], top),
                ImVec2((*row.band)[1], bottom));
    }
    const gui::WithFont words(gui::Family::proportional, 13.5f);
    // The status sentence is clipped at status_right so a long one does not run into the band line
    // or the links.
    text_in(status, d.x0 + 12.0f, middle, gui::colour::status, ImVec2(d.x0 + 12.0f, top), ImVec2(row.status_right, bottom));
}

}  // namespace corvalune::live
