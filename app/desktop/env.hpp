#pragma once
// What the folder rules and the shell operations read from their
// surroundings: environment variables and small text files. The process's
// own surroundings in use; tables in tests.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvalune::desktop {

struct Env {
    // The value of a variable, none when it is not set.
    std::function<std::optional<std::string>(const std::string& name)> variable;
    // The whole text of a small file, none when it cannot be read.
    std::function<std::optional<std::string>(const std::filesystem::path& file)> read;

    // The variable when it holds an absolute path; none when it is unset,
    // empty or relative (the freedesktop rule for folder variables).
    std::optional<std::filesystem::path> folder(const std::string& name) const;
};

// The running process's environment and file system.
const Env& this_process();

}  // namespace corvalune::desktop
