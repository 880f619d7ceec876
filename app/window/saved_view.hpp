#pragma once
// The box that says a file was written for the user and where: the heading,
// an optional note, the path in a dark field that copies it to the clipboard
// when clicked (or on Ctrl+C anywhere in the window), the line that confirms
// the copy, and three buttons. The host opens the file, shows it in its folder
// or closes the box.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/window/input.hpp"
#include "app/window/video_box.hpp"

namespace corvalune::video::hand {

// The answer codes: the first button, "Open in File Explorer", "Close".
inline constexpr std::uint8_t kSavedFirst = 4;
inline constexpr std::uint8_t kSavedShow = 5;
inline constexpr std::uint8_t kSavedClose = 3;

// The line under the path for a copy state at a moment.
std::string copy_line(const Copied& copied, std::chrono::steady_clock::time_point now);

// One frame of the view; the code of the button pressed. `copy` puts text on
// the clipboard.
std::optional<std::uint8_t> saved_ui(std::string_view heading, const std::filesystem::path& path,
                                     const std::optional<std::string>& note, Copied& copied, std::string_view first,
                                     const gui::FrameKeys& keys,
                                     const std::function<Status(std::string_view)>& copy);

}  // namespace corvalune::video::hand
