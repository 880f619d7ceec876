#pragma once
// The end of a voice's segment: shaping the start of the note, the parts of a
// piano note that are not partials (noise burst, attack residual, knock), and
// the mix of the voice into the engine's lanes. The extras come after the
// level and release gains, so dampers and release do not touch them.
#include <span>

#include "engine/stream/channels.hpp"
#include "engine/stream/voice.hpp"

namespace corvalune::stream::synth {

// The engine lanes over the voice's frames in this segment (index 0 is the
// voice's first block position of the segment).
struct VoiceLanes {
    std::span<float> left;   // voice left lane
    std::span<float> right;  // voice right lane
    std::span<float> feed;   // soundboard input
    std::span<float> knock;
    std::span<float> less;   // sound taken back out of the feed
};

// Raised-cosine fade-in and exponential rise of the partial sum during the
// voice's first max(fade_len, rise_len) samples, with the impact send of
// what the fade holds back into the knock lane.
void shape_attack(const Voice& v, const Channels& ch, std::span<float> knock);

// The noise burst, unpanned, into both channels (a stereo voice renders it
// into its left-only lane first).
void add_noise(Voice& v, const Channels& ch, double rate);

// The attack residual: the share 1 - w into the voice's channels, w straight
// into the voice lanes.
void add_residual(const Voice& v, const Channels& ch, float share, const VoiceLanes& lanes);

// The knock pulse: a half sine of knock_len samples into the knock lane.
void add_knock(const Voice& v, std::span<float> knock);

// The voice's channels into the voice lanes (panned) and the soundboard
// input, and its less send into the less lane.
void mix_lanes(const Voice& v, const Channels& ch, const VoiceLanes& lanes);

// All of the above in order, at the voice's age at the segment start.
void finish_voice(Voice& v, const Channels& ch, const VoiceLanes& lanes, float residual_share, double rate);

}  // namespace corvalune::stream::synth
