#pragma once
// The help overlay's texts and the user guide: a copy installed beside the
// running program, else the online guide.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/util/result.hpp"

namespace corvalune::live {

namespace help {

// The sentences that explain the window, hosted in a music program or
// stand-alone.
std::span<const std::string_view> sentences(bool hosted);

struct KeyRow {
    std::string_view key;
    std::string_view does;
};

// The window's keys as the help lists them; each arrives at the frame as a
// key event of the window's input list.
inline constexpr std::array<KeyRow, 5> kKeys = {{
    {"+ and \u2212", "Turn the volume up or down."},
    {"Space", "Play the song opened, or stop it."},
    {"Esc", "Stop the song and let every note go, or close a box."},
    {"H or F1", "Open this help."},
    {"A", "Open About."},
}};

// "More pianos and every slider to shape them: Corvalune, at {page}".
std::string full_product_line();

}  // namespace help

namespace lite {

// Opens a document or web address; fails with the reason.
using PageOpener = std::function<Status(std::string_view)>;

// Opens the user guide: help/index.html in the program's folder when that is
// a file, else the online guide. Answers the status line's message (none
// when the local guide opened).
std::optional<std::string> guide(const PageOpener& open, const std::optional<std::filesystem::path>& program);

// The running program's executable (the host's, inside a plug-in).
std::optional<std::filesystem::path> running_program();

// guide with the desktop's opener and the running program.
std::optional<std::string> open_guide();

}  // namespace lite

}  // namespace corvalune::live
