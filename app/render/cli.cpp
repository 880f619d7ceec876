#include "app/render/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "app/files/temporaries.hpp"
#include "app/render/edition.hpp"
#include "app/render/road.hpp"

namespace corvalune::app {

namespace {

constexpr std::string_view kTopUsage = "<COMMAND>";
constexpr std::string_view kRenderUsage = "render [OPTIONS] --output <OUTPUT> <INPUT>";

constexpr std::array<opts::Choice, 2> kCommands = {{
    {"render", kRenderAbout},
    {"help", "Print this message or the help of the given subcommand"},
}};

opts::Command top_command() {
    return {kTopUsage, kAbout, {}, kCommands, true};
}

opts::Command render_command() {
    return {kRenderUsage, kRenderAbout, render_options(), {}, false};
}

Parsed shown(std::string text, bool to_stdout, int exit_code) {
    return {std::nullopt, std::move(text), to_stdout, exit_code};
}

Parsed help(std::string_view program, const opts::Command& command, bool long_form) {
    return shown(opts::help_text(program, command, long_form), true, 0);
}

// A parse error: the message, the command's usage and where to read more.
Parsed parse_error(std::string_view program, std::string_view usage, std::string_view message) {
    std::string text = "error: " + std::string(message) + "\n\nUsage: " + std::string(program) + " " +
                       std::string(usage) + "\n\nFor more information, try '--help'.\n";
    return shown(std::move(text), false, 2);
}

// CLI11 words some of its errors in its own way; the common ones are already
// caught before it sees them (missing and hyphen-led values) or after it
// (repeats, conflicts, missing options, values), so what is left is passed on
// with its text.
Parsed cli11_error(std::string_view program, const CLI::App& render, const CLI::ParseError& e) {
    return parse_error(program, render.parsed() ? kRenderUsage : kTopUsage, e.what());
}

}  // namespace

Parsed parse_player_cli(std::string_view program, std::span<const std::string> args) {
    if (args.empty()) return shown(opts::help_text(program, top_command(), false), false, 2);
    if (args[0] == "help") {
        if (args.size() == 1) return help(program, top_command(), true);
        if (args.size() == 2 && args[1] == "render") return help(program, render_command(), true);
        return parse_error(program, kTopUsage, "unrecognized subcommand '" + args[1] + "'");
    }

    // The render command's arguments are readied for the parser (values that
    // begin with a hyphen, empty values); the top level has flags only.
    std::vector<std::string> line;
    const auto command = std::find_if(args.begin(), args.end(),
                                      [](const std::string& a) { return a.size() < 2 || a[0] != '-'; });
    line.assign(args.begin(), command);
    if (command != args.end() && *command == "render") {
        Result<std::vector<std::string>> rest =
            opts::prepare(render_options(), std::span(command + 1, args.end()));
        if (!rest) return parse_error(program, kRenderUsage, rest.error());
        line.push_back(*command);
        line.insert(line.end(), rest->begin(), rest->end());
    } else {
        line.insert(line.end(), command, args.end());
    }

    CLI::App app{std::string(kAbout), std::string(program)};
    app.set_help_flag("-h", "Print help");
    app.set_help_all_flag("--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kVersion));
    app.allow_extras();
    CLI::App* render = app.add_subcommand("render", std::string(kRenderAbout));
    opts::add(*render, render_options());

    std::reverse(line.begin(), line.end());
    try {
        app.parse(line);
    } catch (const CLI::CallForHelp&) {
        return help(program, render->parsed() ? render_command() : top_command(), false);
    } catch (const CLI::CallForAllHelp&) {
        return help(program, render->parsed() ? render_command() : top_command(), true);
    } catch (const CLI::CallForVersion&) {
        return shown(std::string(kProgramName) + " " + std::string(kVersion) + "\n", true, 0);
    } catch (const CLI::ParseError& e) {
        return cli11_error(program, *render, e);
    }

    const std::vector<std::string> stray = app.remaining();
    if (!stray.empty()) {
        // Before the command a word names a command; after it, the command
        // could not take it.
        const std::string& first = stray.front();
        if (render->parsed()) return parse_error(program, kRenderUsage, "unexpected argument '" + first + "' found");
        if (first.size() < 2 || first[0] != '-') {
            return parse_error(program, kTopUsage, "unrecognized subcommand '" + first + "'");
        }
        return parse_error(program, kTopUsage, "unexpected argument '" + first + "' found");
    }
    if (!render->parsed()) {
        return parse_error(program, kTopUsage, "a subcommand is required but one was not provided");
    }
    for (const std::string& extra : render->remaining()) {
        // The parser leaves the "--" that ends the options among its leftovers.
        if (extra == "--") continue;
        return parse_error(program, kRenderUsage, "unexpected argument '" + extra + "' found");
    }
    const opts::Given given = opts::collect(*render, render_options());
    if (Status s = opts::check(render_options(), given); !s) return parse_error(program, kRenderUsage, s.error());
    Result<RenderArgs> read = read_render_args(given);
    if (!read) return parse_error(program, kRenderUsage, read.error());
    return {PlayerCli{std::move(read).value()}, {}, false, 0};
}

int player_cli_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    const std::string program =
        argc > 0 && argv[0] != nullptr && *argv[0] != '\0' ? std::filesystem::path(argv[0]).filename().string()
                                                           : std::string(kProgramName);
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + std::max(argc, 0));
    Parsed parsed = parse_player_cli(program, args);
    if (!parsed.cli) {
        (parsed.to_stdout ? out : err) << parsed.text << std::flush;
        return parsed.exit_code;
    }
    RenderArgs& render = parsed.cli->render;
    if (Status s = player_only(render); !s) {
        err << "error: " << s.error() << "\n" << std::flush;
        return 1;
    }
    // An interrupted render leaves no temporary file beside its outputs.
    remove_temporaries_on_signals();
    if (Outcome failed = render_with(std::move(render), err)) {
        err << "error: " << failed->message << "\n" << std::flush;
        return failed->status;
    }
    return 0;
}

}  // namespace corvalune::app
