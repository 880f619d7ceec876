#pragma once
// Replaces a file so that a reader sees either the old file or the new one,
// never a part: the bytes go to a work file beside the target, named after
// the target and the process id, which is then renamed over the target.
#include <cstdint>
#include <filesystem>
#include <span>

#include "engine/util/result.hpp"

namespace corvalune::desktop {

// The work name for a target: its full text, a dot, the process id and
// ".part" (video.json becomes video.json.4711.part in process 4711).
std::filesystem::path work_name(const std::filesystem::path& target);

// Creates the target's missing folders, writes the bytes to the work name and
// renames it over the target. Fails with a sentence naming the path and the
// system's error of the first step that failed; after a failed rename the work
// file is removed and the target is as it was.
Status write_whole(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace corvalune::desktop
