#pragma once
// The MIDI performance reader: the bytes of a Standard MIDI File become one
// time-ordered list of piano events in seconds, with counts of what was left
// out. Pure: no files, no threads, no state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/stream/event.hpp"
#include "engine/util/result.hpp"

namespace corvalune::midi {

struct Performance {
    // Every kept event, in time order.
    std::vector<stream::Event> events;
    // Channel messages that are neither notes nor one of the three pedals.
    std::size_t ignored = 0;
    // Note-ons with velocity above 0 whose key lies outside 21..108.
    std::size_t out_of_range = 0;
};

// Reads a whole Standard MIDI File. With a channel (0..15) only that channel's
// messages are read; the others count nowhere. A file that cannot be read
// fails with "invalid MIDI file: " and the reason.
Result<Performance> parse(std::span<const std::uint8_t> bytes,
                          std::optional<std::uint8_t> channel = std::nullopt);

}  // namespace corvalune::midi
