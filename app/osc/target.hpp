#pragma once
// What the composer link needs of the live player: its clock, its scheduling
// delay, its velocity table, and the channels to its render side.
//
// The receive thread owns its Target and calls it alone. A Target holds the
// player's shared pieces (senders, clock, table), not the player itself, so
// the link may outlive the player; once the render side has gone, what is
// sent to it is dropped.
#include <cstdint>

namespace corvalune::osc {

class Target {
public:
    virtual ~Target() = default;

    // The clock's current sample position and its sample rate.
    virtual std::uint64_t now() const = 0;
    virtual double rate() const = 0;
    // The delay in samples added to events that must sound at once.
    virtual std::uint64_t delay() const = 0;

    // A note-on velocity (1..127) through the player's velocity table when
    // the table is switched on (the table records the mapping); unchanged
    // otherwise.
    virtual std::uint8_t velocity(std::uint8_t raw) = 0;

    // A MIDI message for the render side at a sample time: status without
    // its channel nibble, two data bytes, and the 0-based channel. The player
    // turns it into engine events (notes, pedals, all keys off).
    virtual void midi(std::uint64_t time, std::uint8_t channel, std::uint8_t status, std::uint8_t data1,
                      std::uint8_t data2) = 0;
    // A channel level in dB at a sample time.
    virtual void level(std::uint64_t time, std::uint8_t channel, float db) = 0;
    // Every engine lets go of every key and pedal, when the render side next
    // takes its commands.
    virtual void reset() = 0;
};

}  // namespace corvalune::osc
