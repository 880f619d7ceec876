#pragma once
// A voice's level, release and retirement. A note has no envelope of its
// own: its partials decay at their own rates, and when a damper comes down
// the voice level drops by a factor per unit of damper travel and glides
// there in 70 ms. Once a damped voice has fallen far enough below its own
// loudest moment, an 8 ms release takes it to silence; it is retired when
// nothing of it sounds any more.
#include <cstddef>
#include <span>
#include <vector>

#include "engine/stream/channels.hpp"
#include "engine/stream/dampers.hpp"
#include "engine/stream/voice.hpp"

namespace corvalune::stream::synth {

// A voice whose level glides in this segment: its n gains are ramp[offset ...].
struct LandingJob {
    std::size_t voice = 0;
    std::size_t frames = 0;
    std::size_t offset = 0;
    float level_at_start = 1.0f;
};

// Applies new damper travel to every voice with frames in from..to and glides
// the levels that differ from their targets, one job per such voice (in voice
// order) with its per-frame levels in ramp. drop: the damper drop factor per
// unit of travel; smooth: the 70 ms one-pole coefficient. jobs and ramp are
// emptied first.
void land_levels(std::vector<Voice>& voices, const Dampers& dampers, std::size_t from, std::size_t to, float drop,
                 float smooth, bool vector, std::vector<LandingJob>& jobs, std::vector<float>& ramp);

// Multiplies the voice's channels (left, right when stereo, less when it
// sends) by its job's ramp, or by its level when that is not 1.
void apply_level(const Voice& v, const LandingJob* job, std::span<const float> ramp, const Channels& ch);

// Releases a voice whose damper is fully down (d >= 0.999) once its level
// (g0 at the segment start times its amplitude) has fallen below `floor`
// times its peak. floor 0 releases nothing.
void detect_release(Voice& v, double d, float g0, float floor);

// Glides the release gain toward its target with the 8 ms coefficient and
// multiplies the channels by it; a voice whose release reaches 0 loses its
// oscillators. scratch holds the per-frame gains.
void apply_release(Voice& v, float smooth, const Channels& ch, std::span<float> scratch);

// True while the voice has something left to play before its age limit.
bool sounding(const Voice& v);

// Keeps, in order, the voices still sounding.
void retire(std::vector<Voice>& voices);

}  // namespace corvalune::stream::synth
