#pragma once
// The synthesis kernel of the modelled-piano engine: the sounding voices,
// the damper state, the optional strings bank and the seven lanes they are
// rendered into, with the segment renderer that the engine's block loop calls
// once for every stretch between two event offsets. The kernel only adds into
// lanes that the block loop cleared; the block loop convolves, filters and
// mixes them afterwards.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/stream/bank.hpp"
#include "engine/stream/dampers.hpp"
#include "engine/stream/level.hpp"
#include "engine/stream/voice.hpp"
#include "engine/stream/wash.hpp"
#include "engine/stream/weights.hpp"

namespace corvalune::stream::synth {

inline constexpr std::size_t kBlock = 1024;

// Settings fixed when the engine is built.
struct Settings {
    float damper_drop_gain = 1.0f;  // level factor per unit of damper travel, 10^(-damper_drop/20)
    float release_floor = 0.0f;     // release cutoff relative to a voice's peak; 0 = never release
    float smooth_70ms = 0.0f;       // one-pole coefficient of the level glides
    float smooth_8ms = 0.0f;        // one-pole coefficient of the release glide
    float tone_match = 0.0f;        // the residual's direct share
    bool rebuilt_resonance = false;  // the pedal wash is on (and the strings render in stereo)
    double resonance = 0.0;          // wash amount
    double resonance_corner = 500.0;  // Hz
    // What the wash passes on to ring_strings.
    std::uint64_t seed = 0;
    double stereo_spread = 0.0;
    double stereo_low = 0.0;
    std::uint64_t character_seed = 0;
    double character_share = 0.0;
    bool even_keys_on = false;

    MicSettings mics() const {
        return {seed, character_seed, character_share, stereo_spread, stereo_low, even_keys_on};
    }
};

// One-pole coefficient 1 - e^(-1 / (seconds x rate)), in f32.
float smoothing(double seconds, double rate);

// The seven lanes, one block each, cleared by the block loop at the start of
// every block.
struct Lanes {
    std::vector<float> partials_left = std::vector<float>(kBlock);   // voices, panned left
    std::vector<float> partials_right = std::vector<float>(kBlock);  // voices, panned right
    std::vector<float> feed = std::vector<float>(kBlock);            // soundboard input
    std::vector<float> knock = std::vector<float>(kBlock);           // knock pulses and impact sends
    std::vector<float> strings_left = std::vector<float>(kBlock);
    std::vector<float> strings_right = std::vector<float>(kBlock);
    std::vector<float> feed_exempt = std::vector<float>(kBlock);  // less sends, taken back out of the feed

    // Zeroes the first n frames of every lane.
    void clear(std::size_t n);
};

// A voice's working buffers, one block each, reused for every voice.
struct Work {
    std::vector<float> left = std::vector<float>(kBlock);
    std::vector<float> right = std::vector<float>(kBlock);
    std::vector<float> left_only = std::vector<float>(kBlock);
    std::vector<float> right_only = std::vector<float>(kBlock);
    std::vector<float> less = std::vector<float>(kBlock);
    std::vector<float> release = std::vector<float>(kBlock);
};

class Kernel {
public:
    Kernel(double rate, const Settings& settings);

    // Renders frames from..to (exclusive) of the current block: every voice
    // that has frames there, the pedal wash, voice retirement and the strings
    // bank. Requires from <= to <= kBlock. Allocates nothing in the steady
    // state.
    void render_segment(std::size_t from, std::size_t to);

    // The strings stage alone (part of render_segment).
    void render_bank(std::size_t from, std::size_t to);

    std::size_t oscillator_count() const;

    double rate;
    Settings settings;
    std::vector<Voice> voices;  // in start order
    Dampers dampers;
    std::optional<Bank> bank;
    Lanes lanes;
    Work work;
    // Nanoseconds spent in the strings stage while MEASURING is set.
    std::uint64_t strings_ns = 0;
    // Offline, nothing waits on the work-stealing pool in real time: the
    // voices of a segment may be rendered side by side on it (see
    // render_segment). Each voice computes what it computes in turn, and
    // what they share is done in voice order.
    bool spread = false;

private:
    // A voice with frames in the segment being rendered.
    struct Turn {
        std::size_t voice = 0;
        std::size_t start = 0;  // its first frame in the segment
        const LandingJob* job = nullptr;
        float g0 = 0.0f;  // its level at the start
        double damping = 0.0;
    };

    // A voice's part of a segment in three steps: the pedal wash, which
    // feeds the shared strings bank; the voice's own sound in its working
    // buffers; its attack and its mix into the shared lanes.
    void wash(Voice& v, Turn& turn, double pedal, float openness);
    void sound(Voice& v, const Turn& turn, std::size_t to, bool vector, Work& w);
    void finish(Voice& v, const Turn& turn, std::size_t to, Work& w);

    std::vector<float> ramp_;
    std::vector<LandingJob> jobs_;
    std::vector<Turn> turns_;
    std::vector<Work> works_;  // one for each voice rendered side by side
    WashLists wash_lists_;
};

}  // namespace corvalune::stream::synth
