#pragma once
// Creating and writing the renderer's output files. The renderer writes its
// audio file directly to the named path (no temporary name); failures carry
// the system's description of the error, which callers wrap with the path.
#include <cstdint>
#include <filesystem>
#include <span>

#include "engine/util/result.hpp"

namespace corvalune::app {

// Opens path for writing, created or truncated; the descriptor is the
// caller's to close.
Result<int> open_output(const std::filesystem::path& path);

// The whole of bytes written to path, created or replaced.
Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace corvalune::app
