#pragma once
// Reading a whole input file (a MIDI file, a preset file) into memory.
#include <filesystem>
#include <string>

#include "engine/util/result.hpp"

namespace corvalune::app {

// The whole content of path. Fails with the system's description of the
// error; callers wrap it with the path and what the file was for.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace corvalune::app
