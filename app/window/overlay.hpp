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
// colour answer still to come. Copies of the overlay share the one dialog.
struct VideoOver {
    std::shared_ptr<video::VideoBox> box;
    friend bool operator==(const VideoOver&, const VideoOver&) = default;
};

// The box that reports a saved audio file.
struct AudioSaved {
    std::filesystem::path path;
    std::string text;  // also put on the status line
    video::Copied copied;
    friend bool operator==(const AudioSaved&, const AudioSaved&) = default;
};

using Over = std::variant<Help, About, VideoOver, AudioSaved>;

}  // namespace corvalune::live
