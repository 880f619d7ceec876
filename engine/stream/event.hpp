#pragma once
// The event vocabulary every engine consumes, and the timed event of a song.
//
// EventKind is packed into 8 bytes because it crosses threads by the thousand
// (channels, the player's heap, the engines' queues) and is copied freely:
// byte 0 the kind, byte 1 the key or pedal value, byte 2 the velocity, bytes
// 4..7 the level in dB of a Level event.
#include <cstdint>

namespace corvalune::stream {

enum class Kind : std::uint8_t {
    NoteOn = 0,
    NoteOff = 1,
    Sustain = 2,
    Sostenuto = 3,
    Soft = 4,
    Level = 5,
};

struct EventKind {
    Kind kind = Kind::NoteOff;
    // The key of a note, or the value (0..127) of a pedal.
    std::uint8_t key = 0;
    // Meaningful for NoteOn only (1..127).
    std::uint8_t velocity = 0;
    std::uint8_t spare = 0;
    // Meaningful for Level only: the gain of one channel in dB.
    float level = 0.0f;

    static constexpr EventKind note_on(std::uint8_t key, std::uint8_t velocity) {
        return {Kind::NoteOn, key, velocity, 0, 0.0f};
    }
    static constexpr EventKind note_off(std::uint8_t key) { return {Kind::NoteOff, key, 0, 0, 0.0f}; }
    static constexpr EventKind sustain(std::uint8_t value) { return {Kind::Sustain, value, 0, 0, 0.0f}; }
    static constexpr EventKind sostenuto(std::uint8_t value) {
        return {Kind::Sostenuto, value, 0, 0, 0.0f};
    }
    static constexpr EventKind soft(std::uint8_t value) { return {Kind::Soft, value, 0, 0, 0.0f}; }
    static constexpr EventKind level_db(float db) { return {Kind::Level, 0, 0, 0, db}; }

    // The pedal value of a Sustain, Sostenuto or Soft event.
    constexpr std::uint8_t value() const { return key; }
    // A pedal is down when its value is above 63.
    constexpr bool down() const { return key > 63; }
    constexpr bool is_pedal() const {
        return kind == Kind::Sustain || kind == Kind::Sostenuto || kind == Kind::Soft;
    }

    friend constexpr bool operator==(const EventKind&, const EventKind&) = default;
};

static_assert(sizeof(EventKind) == 8, "EventKind must stay packed in 8 bytes");
static_assert(alignof(EventKind) == 4);

// One timed event of a song.
struct Event {
    EventKind kind;
    // Seconds from the start of the file.
    double time = 0.0;
    // MIDI channel of the message, 0..15.
    std::uint8_t channel = 0;

    friend constexpr bool operator==(const Event&, const Event&) = default;
};

}  // namespace corvalune::stream
