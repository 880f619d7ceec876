#pragma once
// The file-open and colour dialogs. Each runs zenity on a short-lived thread
// of its own and answers once through a channel that the window polls without
// waiting; a cancel, a failure or a missing zenity all answer none. The dialog
// is attached to the window that was active when it was asked for (ours or a
// host's), so it stays above that window.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop/answer.hpp"
#include "app/desktop/runner.hpp"

namespace corvalune::browse {

// A 128-bit value naming one kind of dialog: the dialogs remember the folder
// of the last file chosen per value, for as long as the process runs.
struct Guid {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    auto operator<=>(const Guid&) const = default;
};

inline constexpr Guid picture_guid{0x2D8491C75E3A4B02ULL, 0xA6F91C4E7B58D230ULL};
inline constexpr Guid midi_guid{0x6B1F3C2E8D4A4F6BULL, 0x9E215A7C0D3B9F41ULL};

struct Filter {
    std::string name;     // "MIDI files"
    std::string pattern;  // ";"-separated globs: "*.mid;*.midi"; "*.*" stands for every file
    bool operator==(const Filter&) const = default;
};

// What a file-open dialog asks for.
struct Kind {
    std::optional<std::filesystem::path> start_folder;
    Guid client_guid;
    std::vector<Filter> filters;  // the first one is chosen
    std::string title;
    // Folders offered at the top of the dialog's places. zenity has no such
    // list, so they go unused there.
    std::vector<std::filesystem::path> places;
};

// An X11 window id; 0 for none.
using Window = std::uint64_t;

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};

using PathAnswer = desktop::Receiver<std::optional<std::filesystem::path>>;
using ColourAnswer = desktop::Receiver<std::optional<Rgb>>;

// The window active on the display now (_NET_ACTIVE_WINDOW), 0 when there
// is no X display or no such window.
Window foreground_window();

// Starts the file-open dialog on its own thread and returns at once.
PathAnswer open_box(Kind kind);
PathAnswer open_box(Kind kind, desktop::Runner& runner);

// The dialog thread's work: runs the dialog attached to `window` and sends
// its answer (the chosen path, or none).
void ask(const Kind& kind, Window window, const desktop::Sender<std::optional<std::filesystem::path>>& answer,
         desktop::Runner& runner);

// The zenity command for a file-open dialog. A start folder of none falls
// back to the folder remembered for the kind's GUID.
desktop::Command file_command(const Kind& kind, Window window);

// The background-picture dialog of the video maker.
Kind picture(std::optional<std::filesystem::path> start_folder);

// The "Open MIDI" dialog: starts in the composing application's newest song
// folder when its song archive (Documents/Ostrevik/midi_archive) exists.
PathAnswer midi_file(const std::optional<std::filesystem::path>& preferred,
                     const std::optional<std::filesystem::path>& last);

// The kind that midi_file asks for, given the Documents folder and the
// current folder (either may be missing).
Kind midi_kind(const std::optional<std::filesystem::path>& preferred, const std::optional<std::filesystem::path>& last,
               const std::optional<std::filesystem::path>& documents,
               const std::optional<std::filesystem::path>& current);

// The sub-folder of `folder` whose whole name is the largest decimal number
// that fits in 32 unsigned bits ("+" allowed in front, leading zeros too; of
// equal numbers the one listed later); none when there is none or the folder
// cannot be listed.
std::optional<std::filesystem::path> newest_songs(const std::filesystem::path& folder);

// The number such a folder name stands for.
std::optional<std::uint32_t> song_number(std::string_view name);

// Starts the colour chooser on its own thread and returns at once.
ColourAnswer colour(Rgb initial);
ColourAnswer colour(Rgb initial, desktop::Runner& runner);

desktop::Command colour_command(Rgb initial, Window window);

// The colour that zenity prints: "rgb(r,g,b)", "rgba(r,g,b,a)" or the
// hexadecimal forms "#rgb", "#rrggbb", "#rrrrggggbbbb".
std::optional<Rgb> parse_colour(std::string_view text);

}  // namespace corvalune::browse
