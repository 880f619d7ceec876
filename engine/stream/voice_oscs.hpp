#pragma once
// Rendering a voice's oscillators over a stretch of frames: every
// oscillator, or the strand-bound ones (their rotations turned by their
// strand's rotor), or the strand-less rest. On the vector path two
// oscillators of the same pass and kind share one pass over the output; the
// samples are those of rendering them one after the other.
#include <cstdint>

#include "engine/stream/channels.hpp"
#include "engine/stream/voice.hpp"

namespace corvalune::stream::synth {

enum class Pass : std::uint8_t {
    All,      // a voice without strand processing
    Strands,  // strand-bound oscillators (strand 0..19)
    Rest,     // oscillators of no strand (255)
};

// Renders the pass's oscillators over ch (n = ch.size()) with damper
// engagement d, less sends included, and stores their new states. A strand
// index of 20 to 254 in the Strands or Rest pass stops the program.
void render_pass(Voice& v, Pass pass, double d, const Channels& ch, bool vector);

// Drops the oscillators whose amplitude fell below 1e-6; the rest keep their
// order.
void drop_silent(Voice& v);

}  // namespace corvalune::stream::synth
