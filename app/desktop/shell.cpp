#include "app/desktop/shell.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace corvalune::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long `open` waits to hear that xdg-open failed. Under a desktop
// environment it hands the target on and ends at once, also when it fails;
// without one it runs the opening program in the foreground, so a longer
// wait would hold the window for as long as that program stays open.
constexpr auto open_patience = 1000ms;

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.remove_prefix(1);
    return std::string(text);
}

// Why a finished program failed: the last thing it said on standard error,
// else its exit status.
std::string why(const std::string& program, const Finished& finished) {
    std::string said = trimmed(finished.err);
    if (const auto line = said.rfind('\n'); line != std::string::npos) said.erase(0, line + 1);
    if (!said.empty()) return said;
    return program + " ended with status " + std::to_string(finished.status);
}

// The D-Bus text form of one file URI in a list of strings. The URI holds no
// quote or backslash, so it needs no escaping inside single quotes.
std::string uri_list(const fs::path& absolute) { return "['" + file_uri(absolute) + "']"; }

}  // namespace

std::string file_uri(const fs::path& absolute) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : absolute.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

void show_now(const fs::path& absolute, Runner& runner) {
    const Command call = {"gdbus",
                          "call",
                          "--session",
                          "--dest",
                          "org.freedesktop.FileManager1",
                          "--object-path",
                          "/org/freedesktop/FileManager1",
                          "--method",
                          "org.freedesktop.FileManager1.ShowItems",
                          uri_list(absolute),
                          "''"};
    const auto finished = runner.run(call, {});
    std::string error;
    if (!finished) {
        error = finished.error();
    } else if (finished->status != 0) {
        error = why("gdbus", *finished);
    } else {
        return;
    }
    std::fprintf(stderr, "Open in the file manager: %s; with xdg-open on its folder instead\n", error.c_str());
    // The folder of an absolute path is absolute, so it cannot pass for an
    // option.
    (void)runner.start({"xdg-open", absolute.parent_path().string()}, 0ms);
}

Status show_in_folder(const fs::path& path, Runner& runner) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec || absolute.empty()) {
        const std::string reason = ec ? ec.message() : std::generic_category().message(ENOENT);
        return Error{path.string() + ": " + reason};
    }
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0) return Error{absolute.string() + " isn't there any more."};
    try {
        std::thread([absolute, &runner] { show_now(absolute, runner); }).detach();
    } catch (const std::system_error& e) {
        return Error{"The file manager could not be asked to show " + absolute.string() + " (" + e.what() + ")."};
    }
    return Status::success();
}

Status show_in_folder(const fs::path& path) { return show_in_folder(path, programs()); }

Status copy(std::string_view text, const Env& env, Runner& runner) {
    const auto set = [&](const std::string& name) {
        const auto value = env.variable(name);
        return value && !value->empty();
    };
    std::vector<Command> tools;
    if (set("WAYLAND_DISPLAY")) tools.push_back({"wl-copy"});
    if (set("DISPLAY")) tools.push_back({"xclip", "-selection", "clipboard", "-in"});
    if (tools.empty()) return Error{"the clipboard: there is no display whose clipboard could take the text"};

    std::string error;
    for (const Command& tool : tools) {
        const auto finished = runner.run(tool, text);
        // A tool that is not installed gives way to the next one.
        if (!finished) {
            error = finished.error();
            continue;
        }
        if (finished->status == 0) return Status::success();
        return Error{"the clipboard: " + why(tool.front(), *finished)};
    }
    return Error{"the clipboard: " + error};
}

Status copy(std::string_view text) { return copy(text, this_process(), programs()); }

Status open(std::string_view target, Runner& runner) {
    // xdg-open takes anything that begins with "-" for an option and has no
    // "--": such a target can only be a relative path, which "./" keeps.
    std::string argument(target);
    if (argument.starts_with('-')) argument = "./" + argument;
    const auto started = runner.start({"xdg-open", argument}, open_patience);
    if (!started || (started->has_value() && **started != 0)) {
        return Error{"the desktop could not open " + std::string(target)};
    }
    return Status::success();
}

Status open(std::string_view target) { return open(target, programs()); }

}  // namespace corvalune::desktop
