#pragma once
// Strand interaction over a segment. Every strand of a voice gets a complex
// rotor per 512-sample block of the voice's life: each sample, the rotations
// of the strand's partials are multiplied by it, so its magnitude glides the
// strand's gain geometrically toward the block's target and its angle shifts
// the strand's partials by a fixed number of Hertz (the pitch drive). Targets
// come from the note's Interaction and, with drift, from a seeded random walk
// of each strand's gain and pitch.
#include <cstddef>

#include "engine/stream/channels.hpp"
#include "engine/stream/voice.hpp"

namespace corvalune::stream::synth {

inline constexpr std::size_t kStrandBlock = 512;

// Renders the strand-bound oscillators in chunks cut at the voice's block
// boundaries, computing a block's targets and rotors at its start (or
// whenever none are stored), then the oscillators of no strand over the whole
// segment.
void render_strands(Voice& v, double d, const Channels& ch, double rate, bool vector);

// The targets and rotors of the block whose end lies `to_end` frames after
// frame `pos` of the segment. A target gain that is not a finite positive
// number keeps the strand at its current gain, and a pitch drive that is not
// finite counts as 0, so a fault in the interaction cannot put NaN into the
// output.
void block_rotors(Voice& v, std::size_t pos, std::size_t to_end, double rate);

}  // namespace corvalune::stream::synth
