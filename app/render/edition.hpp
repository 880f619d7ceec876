#pragma once
// The player edition's rules. The renderer plays the default instrument alone,
// in one of four rooms, with --set dynamics=N as its only sound override; its
// command line is still the full render argument set, and these rules refuse
// every value the edition does not offer, before anything is read or written.
#include <array>
#include <string_view>

#include "app/render/render_args.hpp"
#include "engine/util/result.hpp"

namespace corvalune::app {

// The rooms of the edition, in order; the first is the default. Each is a
// choice of the Space list. The plug-in's player offers the same four.
inline constexpr std::array<std::string_view, 4> PLAYER_ROOMS = {"Studio", "Dry", "Living Room", "Concert Hall"};

// The first words of every refusal.
inline constexpr std::string_view kEditionSentence = "Corvalune Player renders Brivelle alone";

// Refuses what the edition does not offer, first failing rule first: a preset
// other than "default", a preset file, --piano or --style, --curve, a --set
// whose key is not "dynamics", a --space that is none of PLAYER_ROOMS. On
// success --space holds one of PLAYER_ROOMS exactly as listed ("Studio" when
// none was given); nothing else changes.
Status player_only(RenderArgs& args);

}  // namespace corvalune::app
