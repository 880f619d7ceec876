/*
 * Describes the live player's command line as Spec tables and reads it through the project's opts
 * helpers on top of CLI11. The live options come first, then the shared sound options, then the
 * settings option. own_specs lists them in that order, and that one list drives the help text, the
 * collecting and the checking. parse_window_cli prepares the words, builds a CLI11 app with
 * LiveArgs::add and parses it. It turns help, version and every failure into a WindowCliText;
 * otherwise LiveArgs::read converts the collected values, stopping at the first refused value.
 */
#include "app/window/args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "app/sound/options.hpp"

namespace corvalune::live {
namespace {

using app::opts::Spec;

// The live options before the sound options, in the order of the help.
constexpr std::array<Spec, 7> kBefore{{
    {.long_name = "file", .value_name = "FILE", .help = "MIDI file to start playing", .positional = true},
    {.long_name = "midi-in",
     .value_name = "MIDI_IN",
     .help = "MIDI input port to listen to at start (substring of its name); `m` changes it",
     .text = true},
    {.long_name = "delay",
     .value_name = "DELAY",
     .help = "Seconds between a note arriving and being heard (render-ahead buffer); 20 ms, the shortest the "
             "player takes through the system's sound server (no gaps there on busy songs)",
     .fallback = "0.02"},
    {.long_name = "osc-in",
     .value_name = "OSC_IN",
     .help = "UDP port on this machine to listen on for OSC notes and pedals (docs/osc.md); 0 = off",
     .fallback = "9310"},
    {.long_name = "silent", .help = "Render but send the audio nowhere (testing)"},
    {.long_name = "exclusive",
     .help = "Take the sound card for this program alone (exclusive mode): what is played is heard sooner and "
             "the delay goes down to 15 ms, but no other program sounds on that device while the player runs"},
    {.long_name = "midi-out",
     .value_name = "MIDI_OUT",
     .help = "MIDI output port (its name, or part of it) chosen first in the MIDI out list, where a file's notes "
             "go instead of to the engine, for another instrument to play (else the one chosen last time)",
     .text = true},
}};

// The live option after the sound options.
constexpr std::array<Spec, 1> kAfter{{
    {.long_name = "settings",
     .value_name = "FILE",
     .help = "Keep the choices made between runs (MIDI in and out, the output, the delay, the volume, the "
             "preset) in this file instead of the usual settings.json in ~/.config/Kelm Music Labs/Corvalune, "
             "so that a test copy leaves the installed player's choices as they were; none in a host"},
}};

// Looks the name up in kBefore. Any other name yields kAfter's only spec, settings, so callers
// pass only names from these two tables.
const Spec& spec(std::string_view name) {
    for (const Spec& s : kBefore)
        if (s.long_name == name) return s;
    return kAfter[0];
}

// Every option this system reads with its own rules: the live options and the
// sound options.
std::vector<Spec> own_specs() {
    // The order is kBefore, then the sound options, then kAfter, the same order add() registers
    // them in and the help shows.
    std::vector<Spec> all(kBefore.begin(), kBefore.end());
    const auto sound = app::sound_options();
    all.insert(all.end(), sound.begin(), sound.end());
    all.insert(all.end(), kAfter.begin(), kAfter.end());
    return all;
}

std::optional<std::filesystem::path> path_of(const app::opts::Given& given, std::string_view name) {
    // Empty when the option was not given; otherwise its text becomes a path unchanged.
    if (auto text = given.one(spec(name))) return std::filesystem::path(*text);
    return std::nullopt;
}

std::string usage_line(std::string_view program) {
    return std::string(program) + " [OPTIONS] [FILE]";
}

// Example: a message M for program "corvalune" gives "error: M", a blank line, "Usage: corvalune
// [OPTIONS] [FILE]", a blank line and the --help hint, with error set.
WindowCliText refusal(std::string_view program, std::string_view message) {
    return {"error: " + std::string(message) + "\n\nUsage: " + usage_line(program) +
                "\n\nFor more information, try '--help'.\n",
            true};
}

}  // namespace

void LiveArgs::add(CLI::App& command) {
    // read() finds this group again by the same kGroup name.
    CLI::App* group = command.add_option_group(std::string(kGroup), "The live player");
    app::opts::add(*group, kBefore);
    app::opts::add(*group, app::sound_options());
    app::opts::add(*group, kAfter);
    // The help shows what each option does and its default.
    for (const Spec& s : own_specs()) {
        // A positional option is looked up by its bare name and any other by "--" and its name, so
        // "file" versus "--midi-in". If no option has that name, CLI11's get_option throws.
        const std::string name = s.positional ? std::string(s.long_name) : "--" + std::string(s.long_name);
        CLI::Option* option = group->get_option(name);
        option->description(std::string(s.help));
        // Options without a value name, the flags, keep CLI11's own type name.
        if (!s.value_name.empty()) option->type_name(std::string(s.value_name));
        // Only specs with a fallback show a default in the help.
        if (s.fallback) option->default_str(std::string(*s.fallback));
    }
    // The make-video options go on the command itself, not inside the live group.
    video::MakeVideoArgs::add(command);
}

Result<LiveArgs> LiveArgs::read(const CLI::App& command) {
    const CLI::App& group = *command.get_option_group(std::string(kGroup));
    const std::vector<Spec> specs = own_specs();
    // Values are collected and then checked against the same spec list before any of them is
    // converted.
    const app::opts::Given given = app::opts::collect(group, specs);
    if (Status s = app::opts::check(specs, given); !s) return Error{s.error()};

    LiveArgs args;
    args.file = path_of(given, "file");
    args.midi_in = given.one(spec("midi-in"));
    // The value is dereferenced without a test, so the delay's value is taken as present; its spec
    // carries a fallback.
    const Result<double> delay = app::opts::number_value(spec("delay"), *given.one(spec("delay")));
    if (!delay) return Error{delay.error()};
    args.delay = *delay;
    // Limited to 0..65535, so the cast below cannot narrow. 0 stands for off, as the help says.
    const Result<std::uint64_t> port = app::opts::unsigned_value(spec("osc-in"), *given.one(spec("osc-in")), 0, 65535);
    if (!port) return Error{port.error()};
    args.osc_in = static_cast<std::uint16_t>(*port);
    // Flags count their occurrences, and giving one twice means the same as giving it once.
    args.silent = given.count("silent") > 0;
    args.exclusive = given.count("exclusive") > 0;
    args.midi_out = given.one(spec("midi-out"));
    Result<app::SoundArgs> sound = app::read_sound_args(given);
    if (!sound) return Error{sound.error()};
    args.sound = std::move(sound).value();
    args.settings = path_of(given, "settings");
    // Read from the command, not the group, because add() put the video options there.
    args.video = video::MakeVideoArgs::read(command);
    return args;
}

std::variant<WindowCli, WindowCliText> parse_window_cli(std::span<const std::string> words) {
    // The shown name is the file-name part of the first word, so "bin/corvalune" gives
    // "corvalune". With no words at all it is kWindowCommand.
    const std::string program =
        words.empty() ? std::string(kWindowCommand) : std::filesystem::path(words.front()).filename().string();
    // The rest of the words, without the program's name, are what gets prepared and parsed.
    const std::span<const std::string> rest = words.empty() ? words : words.subspan(1);

    // Values that begin with a hyphen and empty values are readied for the
    // parser as the renderer's command line does it.
    Result<std::vector<std::string>> line = app::opts::prepare(own_specs(), rest);
    // A failure to prepare is refused before any parser is built.
    if (!line) return refusal(program, line.error());

    CLI::App command{std::string(kWindowAbout), program};
    // Either -V or --version throws CallForVersion during the parse, which is answered below.
    command.set_version_flag("-V,--version", std::string(kWindowVersion));
    command.add_option_group("WindowCli", "The player in a window");
    LiveArgs::add(command);

    // CLI11's parse taking a vector of strings expects the arguments in reverse order and consumes
    // them from the back.
    std::vector<std::string> reversed(line->rbegin(), line->rend());
    try {
        command.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Help and version come back with error false, so the caller can show them as normal
        // output.
        return WindowCliText{command.help(), false};
    } catch (const CLI::CallForAllHelp&) {
        return WindowCliText{command.help("", CLI::AppFormatMode::All), false};
    } catch (const CLI::CallForVersion&) {
        // The version line always uses kWindowCommand, not the name the program was started under.
        return WindowCliText{std::string(kWindowCommand) + " " + std::string(kWindowVersion) + "\n", false};
    } catch (const CLI::ParseError& e) {
        // Every other CLI11 parse failure becomes a refusal carrying CLI11's own message.
        return refusal(program, e.what());
    }
    // Runs only after a parse that threw nothing.
    Result<LiveArgs> live = LiveArgs::read(command);
    if (!live) return refusal(program, live.error());
    return WindowCli{std::move(live).value()};
}

}  // namespace corvalune::live
