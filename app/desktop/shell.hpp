#pragma once
// The desktop operations the window and the video maker reach: show a file
// selected in the file manager, put text on the clipboard, open a document or
// web address with its default program. Each fails with an English sentence
// that the caller shows.
#include <filesystem>
#include <string>
#include <string_view>

#include "app/desktop/env.hpp"
#include "app/desktop/runner.hpp"
#include "engine/util/result.hpp"

namespace corvalune::desktop {

// Checks that the path is there and starts a thread that shows it selected in
// the file manager; the thread's outcome is never reported. Fails at once
// when the path cannot be made absolute ("{path}: {error}") or is not there
// ("{absolute path} isn't there any more.").
Status show_in_folder(const std::filesystem::path& path);
Status show_in_folder(const std::filesystem::path& path, Runner& runner);

// The showing itself, on the calling thread: the file manager's D-Bus
// ShowItems call through gdbus; when that fails, a line on standard error
// and the file's folder opened with xdg-open.
void show_now(const std::filesystem::path& absolute, Runner& runner);

// The file URI of an absolute path, every byte but the unreserved characters
// and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute);

// Puts the text on the clipboard through wl-copy (on Wayland) or xclip (on
// X11), fed on standard input. Fails with "the clipboard: {why}".
Status copy(std::string_view text);
Status copy(std::string_view text, const Env& env, Runner& runner);

// Opens a path or address with its default program through xdg-open. Fails
// with "the desktop could not open {target}".
Status open(std::string_view target);
Status open(std::string_view target, Runner& runner);

}  // namespace corvalune::desktop
