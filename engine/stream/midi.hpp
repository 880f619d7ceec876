#pragma once
// The MIDI performance reader: the bytes of a Standard MIDI File become one
// time-ordered list of piano events in seconds, with counts of what was left
// out; beneath it, the file's own events for readers that need more. Pure: no
// files, no threads, no state.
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
    // Channel messages that are neither notes nor one of the three pedals,
    // and tempo events of 0 microseconds per quarter note, which would stop
    // the clock and are not applied.
    std::size_t ignored = 0;
    // Note-ons with velocity above 0 whose key lies outside 21..108.
    std::size_t out_of_range = 0;

    // The NoteOn events in the list, whatever their velocity.
    std::size_t note_count() const;
};

// Reads a whole Standard MIDI File. With a channel (0..15) only that channel's
// messages are read; the others count nowhere. A file that cannot be read
// fails with "invalid MIDI file: " and the reason.
Result<Performance> parse(std::span<const std::uint8_t> bytes,
                          std::optional<std::uint8_t> channel = std::nullopt);

// One event of the file as it stands, beneath the performance: for readers
// that need what the performance leaves out (keys off the keyboard, the
// tracks apart, every event's own tick).
struct FileEvent {
    // Status of an event that is not a channel message.
    static constexpr std::uint8_t kTempo = 0xFF;  // a set-tempo event, metrical timing only
    // Anything else, end of track included, and a set-tempo event of 0
    // microseconds per quarter note, which would stop the clock.
    static constexpr std::uint8_t kOther = 0x00;

    // Ticks from the start of the file.
    std::uint64_t tick = 0;
    // Index of the event's track chunk, from 0.
    std::uint32_t track = 0;
    // A channel message's status byte (0x80..0xEF), kTempo or kOther.
    std::uint8_t status = kOther;
    // A channel message's data bytes (0 where it has fewer).
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    // Microseconds per quarter note of a set-tempo event.
    std::uint32_t tempo = 0;
};

struct Listing {
    // Ticks per quarter note; 0 when the file counts its time in timecode
    // frames (it then holds no tempo events).
    std::uint16_t per_quarter = 0;
    // Tracks in file order, each track's events in stored order, up to the
    // end of its chunk; events after an end-of-track marker only as far as
    // they read (to the chunk's end, or to a later marker).
    std::vector<FileEvent> events;
};

// Reads every event of a Standard MIDI File with the same checks as parse. A
// file that cannot be read fails with the reason alone.
Result<Listing> read_events(std::span<const std::uint8_t> bytes);

}  // namespace corvalune::midi
