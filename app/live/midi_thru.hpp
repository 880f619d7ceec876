#pragma once
// MIDI input into a player: the port chosen by part of its name feeds the
// player's render side, stamped with its clock plus its delay, note-on
// velocities through its velocity map.
#include <memory>
#include <string_view>

#include "app/devices/midi_input.hpp"
#include "app/live/player.hpp"

namespace corvalune::live::player {

using devices::midi::midi_ports;
using devices::midi::parse_midi;

// Connects the first MIDI input whose name contains `wanted` (any case) to
// the player; the connection lives as long as the caller keeps it, and may
// outlive the player (its messages are then dropped).
Result<devices::midi::MidiInput> connect_midi_thru(
    Player& player, std::string_view wanted, std::shared_ptr<devices::midi::ThruRecord> thru,
    devices::midi::MidiSystem& system = devices::midi::midi_system());

}  // namespace corvalune::live::player
