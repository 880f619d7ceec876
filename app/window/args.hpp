#pragma once
// The live player's argument set and the command line of the player in a
// window of its own. The plug-in parses the window command line from the
// program name alone, for the defaults of the sound options; the other
// options serve a stand-alone window program.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/sound/sound.hpp"
#include "app/video/options.hpp"
#include "engine/util/result.hpp"

namespace CLI {
class App;
}

namespace corvalune::live {

struct LiveArgs {
    std::optional<std::filesystem::path> file;
    std::optional<std::string> midi_in;
    double delay = 0.02;  // seconds
    std::uint16_t osc_in = 9310;
    bool silent = false;
    bool exclusive = false;
    std::optional<std::string> midi_out;
    app::SoundArgs sound;
    std::optional<std::filesystem::path> settings;
    video::MakeVideoArgs video;

    // The option group that holds the live options.
    static constexpr std::string_view kGroup = "LiveArgs";

    // Adds the group to a command: the live options in the order of the help,
    // the sound options after --midi-out, the make-video options after
    // --settings.
    static void add(CLI::App& command);

    // The options a command parsed, or the first refusal of a value.
    static Result<LiveArgs> read(const CLI::App& command);
};

struct WindowCli {
    LiveArgs live;
};

inline constexpr std::string_view kWindowCommand = "corvalune";
inline constexpr std::string_view kWindowVersion = "1.2.0";
inline constexpr std::string_view kWindowAbout = "Corvalune: the player in a window of its own";

// Parses a whole command line, its first word being the program's name (its
// file-name part is the name shown in usage lines). A refusal, and a call for
// help or the version, comes back as the text to show: an error with the
// command's usage, or the help or version text.
struct WindowCliText {
    std::string text;
    bool error = true;  // false for help and version
};
std::variant<WindowCli, WindowCliText> parse_window_cli(std::span<const std::string> words);

}  // namespace corvalune::live
