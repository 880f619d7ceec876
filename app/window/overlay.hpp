#pragma once
// The overlay shown above the main panel: at most one at a time. The
// make-video dialog and the audio-saved box belong to the stand-alone mode.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/window/video_box.hpp"

namespace corvalune::live {

struct Help {
    friend bool operator==(const Help&, const Help&) = default;
};

struct About {
    bool copied = false;   // the details were copied to the clipboard
    bool credits = false;  // the credits column is shown
    friend bool operator==(const About&, const About&) = default;
};

// The make-video dialog; closing it drops its state, with any picture or
// colour answer still to come.
struct VideoOver {
    std::unique_ptr<video::VideoBox> box;
};

// The box that reports a saved audio file.
struct AudioSaved {
    std::filesystem::path path;
    std::string text;  // also put on the status line
    video::Copied copied;
};

using Over = std::variant<Help, About, VideoOver, AudioSaved>;

}  // namespace corvalune::live
