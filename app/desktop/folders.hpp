#pragma once
// The user's folders and the player's own folder. Documents is the
// freedesktop documents folder (the XDG_DOCUMENTS_DIR entry of
// user-dirs.dirs, else ~/Documents); the roaming application-data folder is
// $XDG_CONFIG_HOME (else ~/.config); the local one, which holds the fallback,
// is $XDG_DATA_HOME (else ~/.local/share). Nothing here creates a folder or
// checks that it exists.
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/desktop/env.hpp"

namespace corvalune::desktop {

// The Documents folder when `documents`, else the roaming application-data
// folder; none when the surroundings name neither.
std::optional<std::filesystem::path> known_folder(bool documents);
std::optional<std::filesystem::path> known_folder(bool documents, const Env& env);

// The player's own folder: Documents/Corvalune, else the fallback folder.
std::filesystem::path user_folder();
std::filesystem::path user_folder(const Env& env);

// The local application-data folder (else the temporary folder) joined with
// "Kelm Music Labs" and "Corvalune".
std::filesystem::path fallback_folder();
std::filesystem::path fallback_folder(const Env& env);

// The folder that the text of a user-dirs.dirs file gives for `key` (such as
// "XDG_DOCUMENTS_DIR"): the last line that sets it wins; a value must be
// double-quoted and either absolute or start with "$HOME" (expanded with
// `home`, and not usable without one).
std::optional<std::filesystem::path> user_dir(std::string_view text, std::string_view key,
                                              const std::optional<std::filesystem::path>& home);

}  // namespace corvalune::desktop
