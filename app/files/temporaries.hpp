#pragma once
// The temporary files of writes under way, known to the process so that an
// interrupt does not leave them behind. A file written under a temporary name
// registers the name while it exists; a program that owns its signals (the
// command-line renderer, not a plug-in inside a host) installs the handlers
// that remove the registered names before the process ends.
#include <cstddef>
#include <filesystem>
#include <optional>

namespace corvalune::app {

// How many temporary files can be registered at once; a render holds at
// most three (its audio file and two reports), opened before it starts.
inline constexpr std::size_t kTemporarySlots = 8;

// Registers a temporary file that exists now. The slot to pass to forget(),
// or none when every slot is taken or the path is too long to keep (the file
// is then not removed on a signal).
std::optional<std::size_t> remember_temporary(const std::filesystem::path& path);

// The file is renamed or removed: a signal no longer touches its name.
void forget_temporary(std::size_t slot);

// On SIGINT, SIGTERM or SIGHUP, removes every registered temporary file and
// ends the process by the signal as it would have ended without the handler.
// A signal the process ignores or already handles stays as it is. Installs
// once; later calls do nothing.
void remove_temporaries_on_signals();

}  // namespace corvalune::app
