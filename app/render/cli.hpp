#pragma once
// The command line of corvaluneplayer-cli: one command, `render`, which turns
// a Standard MIDI File into a stereo FLAC or WAV file played by the default
// instrument.
//
// Streams and exit codes: help and version go to standard output (exit 0);
// everything else goes to standard error. A call without arguments shows the
// help on standard error and a parse error shows the parser's message with the
// usage (exit 2); a refusal of the edition rules or a failed render prints
// "error: {}" (exit 1, or 2 when a file could not be written).
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "app/render/render_args.hpp"

namespace corvalune::app {

inline constexpr std::string_view kProgramName = "corvaluneplayer-cli";
inline constexpr std::string_view kVersion = "1.0.8 (build 407406f)";
inline constexpr std::string_view kAbout = "Corvalune Player's renderer: Brivelle alone, MIDI in, audio out";
inline constexpr std::string_view kRenderAbout =
    "Render a MIDI file to FLAC or WAV with Brivelle (--space: Studio, the first, Dry, Living Room or Concert "
    "Hall; --set dynamics=N, the Dynamic range, and nothing else)";

// The parsed command: its only subcommand, render.
struct PlayerCli {
    RenderArgs render;
};

// The outcome of reading a command line: a PlayerCli to run, or the text to
// print, the stream it goes to and the exit code.
struct Parsed {
    std::optional<PlayerCli> cli;
    std::string text;
    bool to_stdout = false;
    int exit_code = 0;
};

// Reads the arguments that follow the program's path; `program` is the file
// name shown in usage lines.
Parsed parse_player_cli(std::string_view program, std::span<const std::string> args);

// The whole program: parse, apply the edition rules, render, report. Returns
// the exit code.
int player_cli_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace corvalune::app
