#pragma once
// The composer link opened on a live player: the link plays into the player's
// render side through its senders, stamps with its clock and maps note-on
// velocities through its table while the table is switched on.
#include <cstdint>
#include <memory>
#include <string>

#include "app/live/player.hpp"
#include "app/osc/link.hpp"
#include "app/osc/target.hpp"

namespace corvalune::osc {

// What the link's receive thread keeps of the player: its shared pieces, so
// that the link may outlive it (sends to a gone render side are dropped).
std::unique_ptr<Target> player_target(const live::Player& player);

// osc::listen for a player: the window opens the link with the port of its
// OSC option and the name "Corvalune Player".
Result<OscIn> listen(std::uint16_t port, const live::Player& player, std::string name);

}  // namespace corvalune::osc
