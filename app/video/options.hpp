#pragma once
// The make-video options: how the composing application asks for a song video
// when the player is not running, by starting the window program with
// --make-video and the dialog's choices. The parser checks only the form of
// the values (a port, a whole number, text that is UTF-8) and that the
// choices come with --make-video; whether a word names a colour scheme, a
// shape, a folder or an on/off state is decided where the video request is
// made from them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace corvalune::video {

struct MakeVideoArgs {
    // The MIDI file of the song; its presence asks for a video.
    std::optional<std::filesystem::path> make_video;
    std::optional<std::string> title;
    std::optional<std::string> second_line;   // the line under the title
    std::optional<std::string> colors;        // Kelm, Warm or Light
    std::optional<std::string> shape;         // vertical or landscape
    std::optional<std::string> folder;        // ostrevik or corvalune
    std::optional<std::string> tag;           // on or off
    std::optional<std::string> end_card;      // on or off
    std::optional<std::string> progress_bar;  // on or off
    std::optional<std::filesystem::path> picture;
    // Any whole number; clamped to 0..1000 where it is used.
    std::optional<std::int64_t> picture_position;
    std::optional<std::string> note_color;  // #RRGGBB or colors
    // A UDP port on 127.0.0.1 that hears the job's news.
    std::optional<std::uint16_t> reply_port;

    friend bool operator==(const MakeVideoArgs&, const MakeVideoArgs&) = default;

    // The option group that holds the thirteen options.
    static constexpr std::string_view kGroup = "MakeVideoArgs";

    // Adds the group and its options to a command, in the order of the help.
    static void add(CLI::App& command);

    // The options a command parsed; every option not given is none.
    static MakeVideoArgs read(const CLI::App& command);
};

}  // namespace corvalune::video
