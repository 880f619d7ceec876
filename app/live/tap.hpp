#pragma once
// The WAV tap: a copy of what the device plays, written to the file that
// CORVALUNE_TAP_WAV names, for listening back to exactly what went out. The
// device reader pushes into a ring; the tap's thread empties it into the file
// and refreshes the header once a second, so the file is whole while it grows.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/files/wav.hpp"
#include "app/live/ring.hpp"

namespace corvalune::live {

// Runs until the stop flag is set and the ring is empty, then finalises the
// file. Write errors are ignored: the tap must never disturb the sound.
void run_tap(app::WavWriter file, std::shared_ptr<Ring<float>> ring, std::shared_ptr<std::atomic<bool>> stop);

// The tap's file for a rate when CORVALUNE_TAP_WAV is set and not empty: 2
// channels of 32-bit float. A file that cannot be created is reported on
// standard error and gives none.
std::optional<app::WavWriter> open_tap(double rate);

}  // namespace corvalune::live
