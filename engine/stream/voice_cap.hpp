#pragma once
// The cap on an engine's voices. A piano played by hands, even with the
// pedal held through a whole piece, keeps a few dozen voices (the bundled
// performances, pedal held throughout: at most 66); a stream of note-ons
// from a program can ask for any number, each holding its attack's recording
// (about 130 KB) and costing render time. Past the cap a note-on still
// sounds: it lets the oldest released voice go in the release glide instead.
// Real playing stays far below the cap, so it never changes what a
// performance sounds like.
#include <cstddef>
#include <vector>

#include "engine/stream/dampers.hpp"
#include "engine/stream/voice.hpp"

namespace corvalune::stream::synth {

// Voices sounding at full strength: not yet released to silence.
inline constexpr std::size_t kMostVoices = 192;

// Voices kept at all, fading ones included: the room left above
// kMostVoices lets released voices finish their fade, and fills only when
// notes come far faster than hands can play them.
inline constexpr std::size_t kMostKept = 256;

// A voice on its way out: released to silence (by its damper, a restrike or
// the cap) or without partials left.
bool fading(const Voice& v);

// Called before a note-on, which then adds one voice. When `sounding` voices
// sound and are not fading, the oldest released one (its key up, or struck
// again since) is released to silence, as a damper releases it: an 8 ms
// glide, no click. With none released, which needs fewer than 89 sounding
// voices, the oldest goes. When `kept` voices are kept, fading ones
// included, the oldest voice that was fading already is dropped at once. Below
// `sounding` voices in all nothing is looked at.
void make_room(std::vector<Voice>& voices, const Dampers& dampers, std::size_t sounding = kMostVoices,
               std::size_t kept = kMostKept);

}  // namespace corvalune::stream::synth
