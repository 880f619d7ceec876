#pragma once
// The make-video dialog: its state record, the look it makes, and the one
// function that draws a frame of it and answers the button pressed. The
// overlay that hosts it carries the answers out (video_dialog.cpp).
//
// Everything here runs on the window's thread. The picture dialog and the
// colour chooser run on threads of their own and answer through channels that
// each frame looks at without waiting.
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/desktop/browse.hpp"
#include "app/video/job/job.hpp"
#include "app/video/look.hpp"
#include "app/video/settings.hpp"
#include "app/window/input.hpp"
#include "app/window/outside.hpp"
#include "engine/util/result.hpp"

namespace corvalune::video {

// The dialog's answer in one frame.
enum class VideoPress : std::uint8_t {
    Make = 0,
    Cancel = 1,
    CancelVideo = 2,
    Close = 3,
    Open = 4,
    ShowInFolder = 5,
};

namespace stage {
struct Form {};
struct Making {
    std::string remark;
    std::uint32_t percent = 0;
};
struct Done {
    std::filesystem::path path;
    std::string text;
};
struct Failed {
    std::string message;
};
}  // namespace stage

using Stage = std::variant<stage::Form, stage::Making, stage::Done, stage::Failed>;

// The last copy of a saved file's path: when, and how it went.
struct Copy {
    std::chrono::steady_clock::time_point at;
    Status result;
    friend bool operator==(const Copy& a, const Copy& b) {
        return a.at == b.at && a.result.ok() == b.result.ok() && (a.result.ok() || a.result.error() == b.result.error());
    }
};
using Copied = std::optional<Copy>;

// A texture of the window's context, released with its holder.
struct Texture {
    ImTextureID id = nullptr;
    std::function<void(ImTextureID)> release;
    Texture() = default;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    ~Texture() {
        if (release) release(id);
    }
};

// The picture preview: a small copy of the whole picture to show, and a
// larger one, flattened onto the theme's background, to take colours from.
struct Thumb {
    std::shared_ptr<Texture> texture;  // made when first drawn
    std::filesystem::path path;
    std::vector<std::uint8_t> preview;  // RGB, w x h
    int w = 0;
    int h = 0;
    std::vector<std::uint8_t> sample;  // RGB, sample_w x sample_h
    std::uint32_t sample_w = 0;
    std::uint32_t sample_h = 0;
    double k = 1.0;  // sample pixels per covered pixel
    // The picture's size scaled to cover the backdrop window, and the window.
    std::uint32_t covered_w = 0;
    std::uint32_t covered_h = 0;
    std::uint32_t window_w = 0;
    std::uint32_t window_h = 0;
    bool landscape = false;
    ThemeName theme = ThemeName::Kelm;
};

struct VideoBox {
    Request request;
    std::string title;
    Choices choices;
    Stage stage;
    Copied copied;
    std::optional<browse::PathAnswer> picking;
    std::optional<std::string> problem;
    std::optional<Thumb> thumb;
    std::optional<browse::ColourAnswer> colouring;
    std::optional<double> song_length;
    bool player = true;

    // The state when the dialog opens: the song's length when it reads, the
    // request's own choices or else the remembered ones (from the settings
    // file given; Choices::remembered's rules), a remembered picture that is
    // no longer allowed dropped with its sentence as the problem.
    static VideoBox make(Request request, bool player, const std::optional<std::filesystem::path>& settings);

    // "Ostrevik + Corvalune Player" when the composing application asked,
    // else "Corvalune Player".
    std::string made_with() const;
    // The look of the video to make.
    Look look() const;
    // The crop position of the current shape, as chosen (not clamped).
    std::int64_t position() const { return choices.landscape ? choices.position_wide : choices.position_tall; }
};

// The video's length shown in the form: the song and 3.5 s with the end card
// (2.0 s without), rounded to whole seconds, as "m:ss"; "unknown" without a
// song length.
std::string length_text(std::optional<double> song_length, bool card);

namespace hand {

// One frame of the dialog's content, drawn into the current layout; the
// action chosen in it. The outside parts open the picture dialog and the
// colour chooser; `copy` puts the saved path on the clipboard.
std::optional<VideoPress> box_ui(VideoBox& box, const gui::FrameKeys& keys, const live::Outside& outside,
                                 const std::function<Status(std::string_view)>& copy);

}  // namespace hand

}  // namespace corvalune::video
