#pragma once
// MIDI input of the live player: the input ports, the one connected by part
// of its name, and each of its messages turned into timed events of the
// render side (velocities through the player's map, a copy to the thru port
// when one is on). The port library is RtMidi, on the ALSA sequencer or JACK.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/event.hpp"
#include "engine/util/result.hpp"

namespace corvalune::devices::midiout {

// A receiver of three-byte MIDI messages.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void send(std::array<std::uint8_t, 3> message) = 0;
};

// A MIDI output port: sends the given bytes as one message. As a Sink it
// sends the three bytes as one message of length 3.
class Port : public Sink {
public:
    virtual void send(std::span<const std::uint8_t> bytes) = 0;
    void send(std::array<std::uint8_t, 3> message) final { send(std::span<const std::uint8_t>(message)); }
};

}  // namespace corvalune::devices::midiout

namespace corvalune::devices::midi {

// The events of one MIDI message: none, one, or the 91 of an all-notes-off.
class MidiEvents {
public:
    static constexpr std::size_t most = 91;
    void push(stream::EventKind event) { items_[count_++] = event; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const stream::EventKind* begin() const { return items_.data(); }
    const stream::EventKind* end() const { return items_.data() + count_; }
    const stream::EventKind& operator[](std::size_t i) const { return items_[i]; }

private:
    std::array<stream::EventKind, most> items_{};
    std::size_t count_ = 0;
};

// The events of a MIDI message: notes of keys 21 to 108 (a note-on of
// velocity 0 releases), the sustain (64), sostenuto (66) and soft (67)
// pedals, and controllers 120 and 123 as every key off and the pedals up.
// Anything else, and a message that begins with a data byte, gives nothing.
MidiEvents parse_midi(std::span<const std::uint8_t> message);

// The thru record: a copy of each message goes to `port` while `on` is set.
struct ThruPort {
    std::unique_ptr<devices::midiout::Port> port;
    bool on = false;
};

struct ThruRecord {
    std::mutex lock;
    ThruPort thru;
};

// The player as the MIDI input reaches it.
class MidiTarget {
public:
    virtual ~MidiTarget() = default;
    // The velocity played for a note-on of raw velocity `raw` (1..127): the
    // player's velocity map, which records the mapping in its last word.
    virtual std::uint8_t map_note_on(std::uint8_t raw) = 0;
    // The clock's current sample position.
    virtual std::uint64_t position() const = 0;
    // The player's scheduling delay in frames.
    virtual std::uint64_t delay() const = 0;
    // Sends one timed event to the render side; a player that is gone drops it.
    virtual void send(std::uint64_t time, std::uint8_t channel, stream::EventKind event) = 0;
};

// What the input does with one message: velocity mapping, thru, time stamp
// (the clock's position plus the delay), and the events to the render side.
void midi_message(MidiTarget& target, ThruRecord& thru, std::span<const std::uint8_t> message);

// The first port, in list order, whose name contains `wanted`, both compared
// in full Unicode lower case.
std::optional<std::size_t> choose_port(const std::vector<std::string>& names, std::string_view wanted);

// An open input port: destroying it closes the port, after which no message
// arrives.
class MidiConnection {
public:
    virtual ~MidiConnection() = default;
};

// The MIDI input ports of the system: RtMidi's, or a test's.
class MidiSystem {
public:
    virtual ~MidiSystem() = default;
    virtual std::vector<std::string> ports() = 0;
    // Why the last listing had no back end to ask (every one of them failed
    // to start), as a sentence; none when one started.
    virtual std::optional<std::string> listing_fault() const { return std::nullopt; }
    // Opens the port of that name, `receive` called with each message on the
    // library's thread; Err with the library's text.
    virtual Result<std::unique_ptr<MidiConnection>> open(const std::string& name,
                                                         std::function<void(std::span<const std::uint8_t>)> receive) = 0;
};

// RtMidi: the first of the ALSA sequencer and JACK that starts and has ports.
MidiSystem& midi_system();

// The names of all MIDI input ports, in the library's order.
std::vector<std::string> midi_ports(MidiSystem& system = midi_system());

struct MidiInput {
    std::unique_ptr<MidiConnection> connection;
    std::string port_name;
};

// Connects the first port whose name contains `wanted` to `target`: Err "no
// MIDI input matching '{}'" or "cannot open MIDI input '{}': {}".
Result<MidiInput> connect_midi_input(std::shared_ptr<MidiTarget> target, std::string_view wanted,
                                     std::shared_ptr<ThruRecord> thru, MidiSystem& system = midi_system());

}  // namespace corvalune::devices::midi
