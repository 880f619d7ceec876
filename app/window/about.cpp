/*
 * Draws the About box and acts on what is pressed in it. about_info draws the icon, name, version,
 * maker and contact text with the buttons, and credits_list draws the acknowledgements; neither
 * acts on a press, each only returns it. about_box sets the two side by side. Lite::about_window
 * puts the box in a pop-up with a column of clickable lines, then acts on the returned press: it
 * copies the details text, toggles the copied or credits flag held in the About overlay, opens an
 * address or closes the overlay. Lite::details gathers a Details record, and details_text alone
 * turns it into text.
 */
#include "app/window/about.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <variant>

#include "app/desktop/shell.hpp"
#include "app/desktop/version.hpp"
#include "app/window/gui.hpp"
#include "app/window/icon.hpp"
#include "app/window/lite.hpp"
#include "app/window/links.hpp"
#include "app/window/popup.hpp"
#include "app/window/widgets.hpp"

namespace corvalune::gui {
namespace {

// What the program really carries: the recordings its measured data comes
// from (tools/voicing/README.md) and the faces its window and videos draw with.
constexpr std::array<Credit, 9> kCredits = {{
    {"The piano is modeled, not recorded: Corvalune plays no samples. Its voicing was measured from recordings, "
     "among them these:",
     {}},
    {"Splendid Grand: a close-miked Steinway Model D, sampled for the AKAI S5000; public domain.", {}},
    {"MuseScore General SoundFont, which holds those samples, edited by S. Christian Collins; MIT License.",
     "https://opensource.org/license/mit"},
    {"Fonts carried in Corvalune:", {}},
    {"DejaVu Sans and DejaVu Sans Mono (the window) and DejaVu Sans Bold (videos): Bitstream Vera fonts, copyright "
     "Bitstream, Inc., with the DejaVu changes in the public domain; Bitstream Vera Fonts License.",
     {}},
    {"Manrope (videos): copyright Mikhail Sharanda and the Manrope Project Authors; SIL Open Font License 1.1.", {}},
    {"Open Sans (the window, where the system has it): copyright Google; Apache License 2.0.", {}},
    {"Dear ImGui, the toolkit the window is drawn with: copyright Omar Cornut; MIT License. Its own font is not "
     "used.",
     {}},
    {"Thank you to everyone who made and shared these.", {}},
}};

// Fixed width of the info column in points. Its wrap edge and the right edge of the Close button
// are both measured from the column's left edge plus this.
constexpr float kInfoWidth = 560.0f;
// Width of the credits panel. Its height comes from credits_height plus the panel's padding.
constexpr float kCreditsWidth = 440.0f;

// Draws one text in the given face, size and colour, wrapping at whatever wrap position the caller
// has pushed. It pushes the colour for this single item, pops it again, and reports the text's
// rectangle to placed_at under the text itself.
void text(std::string_view t, gui::Family family, float points, std::uint32_t colour) {
    const WithFont with(family, points);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour));
    ImGui::TextUnformatted(t.data(), t.data() + t.size());
    ImGui::PopStyleColor();
    placed_at(t, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

}  // namespace

// The span views a constexpr table of static storage, so it stays valid for the life of the
// program.
std::span<const Credit> credits() {
    return kCredits;
}

float credits_height(float window_height) {
    // Takes 48 points off the window height, then 220 more, and clamps the result to 80..220 (the
    // inner floor of 60 cannot change the outcome). A 300-point window gives 252 - 220 = 32,
    // raised to 80. A 400-point window gives 132. A 600-point window gives 332, capped at 220.
    return std::min(std::max(std::max(window_height - 24.0f - 24.0f, 60.0f) - 220.0f, 80.0f), 220.0f);
}

// Each button that reports a click overwrites `press`, so if two report one in the same frame, the
// later one in drawing order is returned.
std::optional<AboutPress> about_info(std::string_view product, bool copied, bool show_credits) {
    std::optional<AboutPress> press;
    ImGui::BeginGroup();
    // Taken before anything is drawn, so the wrap edge and the Close button line up with the
    // column's left edge.
    const float left = ImGui::GetCursorPosX();
    // A zero-height item as wide as the column, so the group is always kInfoWidth wide, however
    // short its texts are.
    ImGui::Dummy(ImVec2(kInfoWidth, 0.0f));
    space(6.0f);
    ImGui::PushTextWrapPos(left + kInfoWidth);

    // The top of the icon row. It is used both to centre the name on the icon and to place the
    // line after the row.
    const float row_y = ImGui::GetCursorPosY();
    ImGui::Image(icon(ImGui::GetCurrentContext()), ImVec2(64.0f, 64.0f));
    placed_at("about icon", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::SameLine(0.0f, 14.0f);
    {
        const WithFont strong(Family::strong, 28.0f);
        // Centres the name on the 64-point icon. With a 28-point face the name starts (64 - 28) /
        // 2 = 18 points below the icon's top.
        ImGui::SetCursorPosY(row_y + (64.0f - ImGui::GetFontSize()) * 0.5f);
        ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colour::text));
        ImGui::TextUnformatted(product.data(), product.data() + product.size());
        ImGui::PopStyleColor();
        placed_at(product, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    // The name sits lower on the icon's line, and the toolkit starts the next
    // line a row's height below the name's top: the line after the row is
    // placed from the row's own top instead.
    ImGui::SetCursorPosY(row_y + 64.0f + ImGui::GetStyle().ItemSpacing.y);
    space(10.0f);
    text("Version " + std::string(live::kVersion), Family::proportional, 14.0f, colour::text);
    text("Made by Kelm Music Labs.", Family::proportional, 14.0f, colour::text);
    // A click on the maker's link comes back as a link press carrying the address; opening it is
    // left to about_window.
    if (link(live::links::kMaker, 14.0f).clicked) press = AboutPress{AboutPress::Kind::link, std::string(live::links::kMaker)};
    text("Write to " + std::string(live::links::kSupportMail) +
             " with a fault or a wish: a person reads every message and answers it, usually within a few days.",
         Family::proportional, 14.0f, colour::text);
    space(10.0f);

    if (act("Copy details", colour::button).clicked) press = AboutPress{AboutPress::Kind::copy_details, {}};
    // IsItemHovered looks at the last item, so this tooltip belongs to the Copy details button
    // just drawn.
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", "The version, this build, the system and how it is playing, as text for a fault report.");
    }
    ImGui::SameLine();
    // Drawn in the chosen colour while the credits are shown, so the button reads as a toggle;
    // about_window flips the flag.
    if (act("Credits", show_credits ? colour::chosen : colour::button).clicked) {
        press = AboutPress{AboutPress::Kind::credits, {}};
    }
    // Shown after a successful copy, because about_window sets `copied` in the overlay only then.
    if (copied) {
        ImGui::SameLine();
        // Pushed here so that GetFontSize on the next line measures the 13-point face that text()
        // then draws with.
        const WithFont with(Family::proportional, 13.0f);
        // Centres the note on a row treated as 26 points high. At a size of 13 that moves it down
        // 6.5 points.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (26.0f - ImGui::GetFontSize()) * 0.5f);
        text("Copied", Family::proportional, 13.0f, colour::level);
    }
    {
        // Close stands at the row's right end.
        const WithFont with(Family::proportional, 13.0f);
        // The button's width: the label measured in the 13-point face pushed just above, plus 26
        // points.
        const float width = ImGui::CalcTextSize("Close").x + 26.0f;
        ImGui::SameLine();
        // Moves the button so its right edge meets the column's right edge, wherever the earlier
        // buttons ended.
        ImGui::SetCursorPosX(left + kInfoWidth - width);
        if (act("Close", colour::button).clicked) press = AboutPress{AboutPress::Kind::close, {}};
    }
    space(8.0f);
    // The wrap position is popped before the group ends, pairing the push made at the top.
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    return press;
}

std::optional<AboutPress> credits_list(float height) {
    std::optional<AboutPress> press;
    // A child window of the given height, so a list taller than the panel scrolls inside it.
    ImGui::BeginChild("##credits list", ImVec2(0.0f, height), false);
    // A wrap position of zero wraps at the child window's right edge.
    ImGui::PushTextWrapPos(0.0f);
    for (const Credit& credit : credits()) {
        text(credit.text, Family::proportional, 12.5f, colour::muted);
        // Because of the `&&`, link() is called, and so drawn, only for credits that have an
        // address.
        if (!credit.link.empty() && link(credit.link, 12.5f).clicked) {
            press = AboutPress{AboutPress::Kind::link, std::string(credit.link)};
        }
        space(3.0f);
    }
    ImGui::PopTextWrapPos();
    ImGui::EndChild();
    return press;
}

// Without credits the info column's press is returned at once and nothing more is drawn.
std::optional<AboutPress> about_box(std::string_view product, bool copied, bool show_credits) {
    std::optional<AboutPress> press = about_info(product, copied, show_credits);
    if (!show_credits) return press;
    // The credits panel starts on the info column's line, 20 points to its right.
    ImGui::SameLine(0.0f, 20.0f);
    ImGui::BeginGroup();
    // The list height follows the main viewport's height; see credits_height.
    const float height = credits_height(ImGui::GetMainViewport()->Size.y);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 4.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8.0f, 8.0f));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, rgb_vec(colour::panel));
    // The panel is 16 points taller than the list, room for the 8-point padding above and below.
    // Its own scrolling is off, so only the inner list scrolls.
    ImGui::BeginChild("##credits", ImVec2(kCreditsWidth, height + 16.0f), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                          ImGuiWindowFlags_NoScrollWithMouse);
    // Popped right after the panel begins, so the inner list child does not take on the rounding,
    // border and padding.
    ImGui::PopStyleVar(3);
    // A press in the credits list replaces the info column's press, but only when there is one.
    if (std::optional<AboutPress> listed = credits_list(height)) press = std::move(listed);
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::EndGroup();
    return press;
}

}  // namespace corvalune::gui

namespace corvalune::live {
namespace {

constexpr float kLinksWidth = 380.0f;

}  // namespace

// Any kind other than the three named ones reads as "Host".
std::string_view output_kind_name(std::uint32_t kind) {
    switch (kind) {
        case kSharedOutput:
            return "Shared";
        case kExclusiveOutput:
            return "Exclusive";
        case kSilentOutput:
            return "Silent";
        default:
            return "Host";
    }
}

std::string details_text(const Details& d) {
    // First line: product line, version and build, ending in a line feed like every line but the
    // last.
    std::string out = std::string(kProductLine) + " " + std::string(kVersion) + " (build " + std::string(kBuild) + ")\n";
    out += d.system + "\n";
    // A hosted player reports its host instead of an output. Either way the text has one line
    // here, so it always has eight lines.
    if (d.hosted) {
        out += "Inside " + d.host_info + "\n";
    } else {
        char rate[48];
        // Rounded to whole hertz: a rate of 44100.4 reads "44100 Hz".
        std::snprintf(rate, sizeof rate, "%.0f Hz", d.rate);
        out += "Output: " + std::string(output_kind_name(d.output_kind)) + ", " + d.output_name + ", " + rate + "\n";
    }
    // With no MIDI input open the line reads "none".
    out += "MIDI in: " + d.midi_in.value_or("none") + "\n";
    // With no OSC link the line reads "off"; otherwise it reads the port, such as "port 9310".
    out += "OSC: " + (d.osc_port ? "port " + std::to_string(*d.osc_port) : std::string("off")) + "\n";
    // A room index past the end of kRooms reads as the first room instead of indexing out of
    // range.
    out += "Room: " + std::string(kRooms[d.room < kRooms.size() ? d.room : 0]) + "\n";
    out += "Volume: " + volume_text(d.volume) + "\n";
    // The last line ends without a line feed.
    out += "Since start: " + std::to_string(d.dropouts) + " dropouts, " + std::to_string(d.late_notes) + " late notes";
    return out;
}

std::optional<std::string> Lite::midi_in_name() const {
    // Empty when no MIDI input is open.
    if (!midi_in) return std::nullopt;
    return midi_in->port_name;
}

std::optional<std::uint16_t> Lite::osc_listening() const {
    // Empty when no OSC link is open; otherwise it gives the port the link reports.
    if (!osc) return std::nullopt;
    return osc->port();
}

std::string Lite::details() const {
    Details d;
    // The shell's system hook is used when it is set; otherwise the desktop's own description is
    // used.
    d.system = shell.system ? shell.system() : desktop::system_version();
    d.hosted = hosted;
    d.host_info = host_info;
    d.output_kind = output_kind;
    d.output_name = player_->output_name;
    d.rate = player_->clock->rate;
    d.midi_in = midi_in_name();
    d.osc_port = osc_listening();
    d.room = room;
    d.volume = volume;
    // The two counters are loaded one after the other with relaxed order, so they need not come
    // from the same instant.
    d.dropouts = player_->stats->dropouts.load(std::memory_order_relaxed);
    d.late_notes = player_->stats->late_events.load(std::memory_order_relaxed);
    return details_text(d);
}

// Brace initialisation fills the hooks in Shell's field order: open, copy, then the system
// description.
Shell Shell::desktop() {
    return {
        [](std::string_view target) { return desktop::open(target); },
        [](std::string_view text) { return desktop::copy(text); },
        [] { return desktop::system_version(); },
    };
}

void Lite::about_window() {
    // std::get throws unless the overlay holds About, so this must be called only while the About
    // box is the overlay.
    const About flags = std::get<About>(*overlay);
    // Filled inside the drawing lambda by a click on the right-hand column, and opened only after
    // the pop-up is drawn.
    std::string clicked;
    // `press` is what the lambda returns. A true `outside` closes the box as Close does.
    const auto [press, outside] = gui::PopUp{""}.show([&] {
        ImGui::BeginGroup();
        std::optional<gui::AboutPress> pressed = gui::about_box(kProductLine, flags.copied, flags.credits);
        ImGui::EndGroup();
        // The column of lines sits 24 points to the right of the About box.
        ImGui::SameLine(0.0f, 24.0f);
        ImGui::BeginGroup();
        const float left = ImGui::GetCursorPosX();
        ImGui::Dummy(ImVec2(kLinksWidth, 0.0f));
        gui::space(70.0f);
        ImGui::PushTextWrapPos(left + kLinksWidth);
        // Each line pairs its shown text with the address a click on it opens.
        const std::array<std::pair<std::string, std::string_view>, 3> lines = {{
            {"Corvalune Player is free, and you may share its installer: " + std::string(links::shown(links::kPlayer)),
             links::kMaker},
            {"Corvalune \u2014 more pianos and every slider to shape them: " +
                 std::string(links::shown(links::kFullProduct)),
             links::kFullProduct},
            {std::string(links::kSongServiceName) + " \u2014 songs made for you to play and share: " +
                 std::string(links::shown(links::kSongService)),
             links::kSongService},
        }};
        for (const auto& [line, address] : lines) {
            if (gui::click_text(line, 13.0f, gui::colour::muted, gui::colour::muted, kLinksWidth).clicked) {
                clicked = address;
            }
            gui::space(6.0f);
        }
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
        return pressed;
    });

    // Opened after drawing ends, so the page opens outside the frame being built.
    if (!clicked.empty()) open_page(clicked);
    bool close = outside;
    if (press) {
        switch (press->kind) {
            case gui::AboutPress::Kind::copy_details:
                // A successful copy keeps the credits flag and sets copied, which shows the
                // "Copied" note from the next frame on. A failed copy puts the error into the
                // status sentence instead.
                if (const Status copied = shell.copy(details()); copied) {
                    overlay = About{true, flags.credits};
                } else {
                    status = "The details could not be copied: " + without_stops(copied.error()) + ".";
                }
                break;
            case gui::AboutPress::Kind::credits:
                // Flips the credits column and keeps the copied note as it was.
                overlay = About{flags.copied, !flags.credits};
                break;
            case gui::AboutPress::Kind::close:
                close = true;
                break;
            case gui::AboutPress::Kind::link:
                // Links in the info and credits columns open through the shell, and a failure's
                // error becomes the status. Links in the right-hand column go through open_page
                // instead.
                if (const Status opened = shell.open(press->address); !opened) status = opened.error();
                break;
        }
    }
    // Removing the overlay is what closes the box; in every other case it stays open for the next
    // frame.
    if (close) overlay.reset();
}

}  // namespace corvalune::live
