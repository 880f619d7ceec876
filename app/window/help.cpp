/*
 * Supplies the help overlay's text and opens the user guide, and draws the help popup. sentences
 * picks the explanation for a window hosted in a music program or a stand-alone one. guide first
 * tries help/index.html in the running program's folder and falls back to the online guide,
 * answering a message for the status line only when the local copy was not opened. help_window
 * draws the sentences, a link to the full product, the guide and About buttons and the key table,
 * and clears the overlay when the popup is closed.
 */
#include "app/window/help.hpp"

#include <imgui.h>

#include <system_error>

#include "app/desktop/shell.hpp"
#include "app/window/gui.hpp"
#include "app/window/lite.hpp"
#include "app/window/links.hpp"
#include "app/window/popup.hpp"
#include "app/window/widgets.hpp"

namespace corvalune::live {

namespace help {
namespace {

constexpr std::array<std::string_view, 2> kHosted = {
    "Corvalune Player plays Brivelle, Corvalune's piano, from your music program's track.",
    "Room sets where the piano is heard, and Volume how loud. Your music program keeps both with its project.",
};

constexpr std::array<std::string_view, 4> kStandalone = {
    "Corvalune Player plays Brivelle, Corvalune's piano, from a MIDI keyboard or from Ostrevik.",
    "Choose your keyboard under MIDI in. Room sets where the piano is heard, and Volume how loud. While the Player "
    "is open, Ostrevik plays through it by itself.",
    "Ostrevik's Make video\u2026 makes its videos here: the song's notes falling onto a keyboard, with this piano's "
    "sound, saved in Documents/Corvalune/videos.",
    "Open MIDI\u2026 opens a song, and Play (or Space) plays it; Stop stops it. Render audio\u2026 writes it as a FLAC "
    "file in Documents/Corvalune/recordings, with this piano and room; Make video\u2026 makes its song video.",
};

}  // namespace

std::span<const std::string_view> sentences(bool hosted) {
    if (hosted) return kHosted;
    return kStandalone;
}

std::string full_product_line() {
    return "More pianos and every slider to shape them: Corvalune, at " + std::string(links::shown(links::kFullProduct));
}

}  // namespace help

namespace lite {

std::optional<std::string> guide(const PageOpener& open, const std::optional<std::filesystem::path>& program) {
    const std::string online(links::kGuide);
    std::string reason = "no installed Corvalune was found";
    // A program path without a parent leaves nothing to search, so the online guide is used and
    // the default reason stays.
    if (program && program->has_parent_path()) {
        const std::filesystem::path folder = program->parent_path();
        const std::filesystem::path local = folder / "help" / "index.html";
        // The error_code overload does not throw: a folder that cannot be read counts as having no
        // local guide.
        std::error_code error;
        if (std::filesystem::is_regular_file(local, error)) {
            if (const Status opened = open(local.string()); !opened) {
                return "Can't open the user guide: " + without_stops(opened.error()) + ". It's at " + online;
            }
            // Opening the local copy without error needs no status message.
            return std::nullopt;
        }
        // Reached only when the program's folder has no local guide, so the message tells the user
        // why the online guide is being used instead.
        reason = "no help/index.html in " + folder.string();
    }
    // When even the online page fails to open, the message gives the opener's reason together with
    // the address, so the user can still reach the guide.
    if (const Status opened = open(online); !opened) {
        return "Can't open the user guide: " + without_stops(opened.error()) + ". It's at " + online;
    }
    return "The user guide isn't installed beside " + std::string(kProductLine) + " (" + reason +
           "), so the online guide is opening: " + online;
}

std::optional<std::filesystem::path> running_program() {
    std::error_code error;
    // /proc/self/exe is the Linux link to the running executable. A failed read, or an empty
    // target, gives no path.
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

std::optional<std::string> open_guide() {
    return guide([](std::string_view target) { return desktop::open(target); }, running_program());
}

}  // namespace lite

void Lite::help_window() {
    bool close = false;
    // The popup is closed both when show reports a click outside and when a button sets close.
    // Either way the overlay is cleared at the end.
    const bool outside = gui::PopUp{"Help"}.show([&] {
        constexpr float kWidth = 600.0f;
        const float left = ImGui::GetCursorPosX();
        // The invisible 600-point row sets the popup's width, and the wrap position that follows
        // keeps the text inside it.
        ImGui::Dummy(ImVec2(kWidth, 0.0f));
        ImGui::PushTextWrapPos(left + kWidth);
        {
            // The inner scope pops the font before the spacing and the link that follow.
            const gui::WithFont words(gui::Family::proportional, 13.5f);
            ImGui::PushStyleColor(ImGuiCol_Text, gui::rgb_vec(gui::colour::text));
            for (const std::string_view sentence : help::sentences(hosted)) {
                ImGui::TextUnformatted(sentence.data(), sentence.data() + sentence.size());
            }
            ImGui::PopStyleColor();
        }
        gui::space(4.0f);
        if (gui::click_text(help::full_product_line(), 13.0f, gui::colour::muted, gui::colour::muted, kWidth).clicked) {
            open_page(links::kFullProduct);
            close = true;
        }
        gui::space(8.0f);
        if (gui::act("User guide", gui::colour::chosen).clicked) {
            // A message is stored in the status line only when the local guide did not open.
            if (std::optional<std::string> message = lite::guide(shell.open, lite::running_program())) {
                status = std::move(*message);
            }
            close = true;
        }
        ImGui::SameLine();
        // Puts About in the overlay in place of help, without setting close.
        if (gui::act("About", gui::colour::button).clicked) overlay = About{};
        gui::space(8.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9.0f, 2.0f));
        if (ImGui::BeginTable("##keys", 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX)) {
            for (const help::KeyRow& row : help::kKeys) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                {
                    const gui::WithFont mono(gui::Family::monospace, 13.0f);
                    ImGui::PushStyleColor(ImGuiCol_Text, gui::rgb_vec(gui::colour::status));
                    ImGui::TextUnformatted(row.key.data(), row.key.data() + row.key.size());
                    ImGui::PopStyleColor();
                }
                ImGui::TableNextColumn();
                // This font lives until the end of the row's iteration, so it is pushed and popped
                // once per row.
                const gui::WithFont words(gui::Family::proportional, 13.0f);
                ImGui::PushStyleColor(ImGuiCol_Text, gui::rgb_vec(gui::colour::text));
                ImGui::TextUnformatted(row.does.data(), row.does.data() + row.does.size());
                ImGui::PopStyleColor();
            }
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
        gui::space(8.0f);
        if (gui::act("Close", gui::colour::button).clicked) close = true;
        ImGui::SameLine();
        gui::hint("Esc: close");
        ImGui::PopTextWrapPos();
    });
    if (outside || close) overlay.reset();
}

}  // namespace corvalune::live
