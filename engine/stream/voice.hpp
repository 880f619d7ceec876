#pragma once
// One sounding note of the streaming engine. The engine builds it at the
// note-on from the built note (`NoteSpec`); the synthesis kernel renders it
// segment by segment, glides its level and release gains, runs its strands
// and extras, and drops it when nothing of it sounds any more.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/model/strands.hpp"
#include "engine/stream/noise.hpp"
#include "engine/stream/osc.hpp"
#include "engine/stream/phasor.hpp"
#include "engine/stream/wash_reach.hpp"

namespace corvalune::stream::synth {

inline constexpr std::size_t kStrands = strands::kStrands;

// strand_mode values.
inline constexpr std::uint32_t kStrandInteraction = 0;
inline constexpr std::uint32_t kStrandDrift = 1;
inline constexpr std::uint32_t kStrandNone = 2;

struct Voice {
    // Identity and time.
    std::size_t key = 0;    // key index 0..87
    std::size_t start = 0;  // offset of the note-on in the current block; 0 after the first block
    std::uint64_t age = 0;  // samples rendered so far
    std::uint64_t max_age = 0;
    bool stereo = false;     // renders a left and a right channel, else one mono channel
    bool less_send = false;  // some oscillator has a nonzero less gain

    std::vector<Osc> oscs;
    // What the pedal wash needs of the oscillators besides their states, and
    // each oscillator's place in the first order (kept beside the
    // oscillators as silent ones leave).
    WashReach wash_reach;
    std::vector<std::uint16_t> wash_ids;

    // Strands: the first 20 partials trade energy (0), also drift (1), or
    // neither (2).
    std::uint32_t strand_mode = kStrandNone;
    std::optional<strands::Interaction> interaction;
    std::array<double, kStrands> strand_freq{};
    std::array<double, kStrands> strand_gain{};
    std::array<double, kStrands> strand_target{};
    std::array<Cx, kStrands> strand_rotor{};
    bool rotors_valid = false;
    double energy_ref = 0.0;
    double drift_smooth = 0.0;
    double drift_loud_smooth = 0.0;
    double drift_scale = 0.0;
    double drift_loud_scale = 0.0;
    double drift_loud_gain = 0.0;
    double drift_loud_pitch = 0.0;
    std::array<std::array<double, 2>, kStrands> drift_depth{};  // (gain, pitch in cents)
    std::array<std::array<double, 6>, kStrands> drift_state{};
    std::uint64_t drift_seed = 0;

    // Gains.
    float level_target = 1.0f;
    float level = 1.0f;
    float damped = 0.0f;  // highest damper engagement applied so far
    float damper_sens = 0.0f;
    float release_target = 1.0f;
    float release = 1.0f;
    float peak = 0.0f;       // highest level x amplitude seen
    float washed_at = 0.0f;  // pedal openness at the last pedal wash
    float pan_left = 1.0f;
    float pan_right = 1.0f;

    // Attack and extras, lengths in samples.
    std::uint64_t fade_len = 0;
    std::uint64_t rise_len = 0;
    double rise_tau = 1.0;
    std::uint64_t contact_len = 1;
    double impact_tau = 1.0;
    float impact_gain = 0.0f;
    double knock_amp = 0.0;
    std::uint64_t knock_len = 2;
    std::optional<Noise> noise;
    std::vector<float> residual;
    std::vector<float> residual_second;  // empty when the note has no second channel

    // Takes the strand and drift fields the strand model chose for the note.
    void set_strands(const strands::VoiceStart& s) {
        strand_mode = s.mode;
        strand_freq = s.freq;
        strand_gain = s.gain;
        strand_target = s.target;
        energy_ref = s.energy_ref;
        drift_smooth = s.drift_smooth;
        drift_loud_smooth = s.drift_loud_smooth;
        drift_scale = s.drift_scale;
        drift_loud_scale = s.drift_loud_scale;
        drift_loud_gain = s.drift_loud_gain;
        drift_loud_pitch = s.drift_loud_pitch;
        drift_depth = s.drift_depth;
        drift_state = s.drift_state;
        drift_seed = s.drift_seed;
        rotors_valid = false;
    }
};

}  // namespace corvalune::stream::synth
