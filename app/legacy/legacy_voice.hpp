#pragma once
// One note of the older whole-song renderer, synthesised on its own from the
// note-on: every partial a decaying sinusoid whose decay switches with the
// damper, the partial sum under the attack ramp and the onset, then the
// hammer-noise burst and the measured attack residual added unshaped. The
// same function sounds the sympathetic string rings, handed over as a note of
// partials alone.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/model/note.hpp"
#include "engine/model/sympathetic.hpp"

namespace corvalune::render {

// One stretch of a note's life, in seconds from its note-on, with the damper
// resting on the strings (damped) or lifted. A note's segments are contiguous,
// in time order, and the first starts at 0.
using DamperSegment = sympathetic::Segment;

// The moment a partial's amplitude falls below 10^-6 of full scale (-120 dB),
// walking the segments with its decay rate plus its damped rate where the
// damper rests; the last segment's end when it never does, 0 without
// segments. The amplitude's magnitude counts, so a partial of negative
// amplitude (a string's swell-in) ends like its positive twin. A partial
// already below the floor gives a time at or below 0, or minus infinity when
// it does not decay at all: it sounds no sample.
double partial_end(const Partial& partial, std::span<const DamperSegment> segments);

// The note's samples from its note-on: as long as its longest partial (at
// least one sample), or its attack residual when that is longer. Equal
// arguments give equal samples.
std::vector<float> render_voice(const NoteSpec& spec, std::span<const DamperSegment> segments, double rate,
                                std::uint64_t seed);

// The same, summing in `scratch`, whose memory a caller that renders many
// voices on one thread keeps from voice to voice (a fresh buffer of a minute
// of f64 samples costs its page faults every time).
std::vector<float> render_voice(const NoteSpec& spec, std::span<const DamperSegment> segments, double rate,
                                std::uint64_t seed, std::vector<double>& scratch);

}  // namespace corvalune::render
