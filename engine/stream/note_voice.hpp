#pragma once
// What a note-on makes of a built note from the note and the engine's fixed
// settings alone: the voice with its oscillators placed and levelled, its
// strands, noise burst, times and attack residual, and the strings its
// partials reach. The prefetch workers make it ahead of the note-on; a note
// built on the spot goes through the same steps, so where a voice was made
// never changes the sound. What the note-on still does on the audio thread
// depends on the engine's state at that frame: the earlier strikes of the
// key, how strongly the dampers let each reached string ring, the voice's
// frame and the pedal's depth at the strike.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/dsp/body_response.hpp"
#include "engine/model/model.hpp"
#include "engine/model/note.hpp"
#include "engine/model/sympathetic.hpp"
#include "engine/stream/level_law.hpp"
#include "engine/stream/voice.hpp"

namespace corvalune::stream::synth {

// The strings a note's partials reach, before the dampers say how strongly
// each rings.
struct StringsReach {
    // The rebuilt resonance: the drives of the note's partials and the strings
    // within reach of each.
    std::vector<sympathetic::Drive> drives;
    std::vector<sympathetic::Reach> reached;
    // The centred resonance: the strings the note excites and those its wash
    // sets ringing (lower strings, upper strings).
    sympathetic::Split excited;
    sympathetic::Split washed;
};

struct ReadyNote {
    Voice voice;  // all but its frame in the block and the pedal's depth at the strike
    StringsReach strings;
};

// The engine's settings that a note's voice depends on, fixed at its build.
struct VoiceSettings {
    NoteDetail detail;
    NotePlacement place;
    double rate = 48000.0;
    double regulation = 0.0;
    double rattle = 0.0;
    // Strings: with a bank, the rebuilt or the centred resonance.
    bool strings = false;
    bool rebuilt_resonance = false;
    double resonance = 0.0;
    double string_ring = 0.0;
    double resonance_wash = 0.0;
    double resonance_corner = 500.0;
};

// Shared, read-only, by the engine and its prefetch workers.
class VoiceMaker {
public:
    VoiceMaker(std::shared_ptr<const Model> model, VoiceSettings settings, std::optional<BodyResponse> body,
               std::optional<std::vector<LawRow>> law, std::optional<std::array<float, 128>> gains,
               std::optional<sympathetic::StringTable> strings);

    // The note of (key, velocity, soft) with the note seed, built, and its
    // voice and reached strings made: the same steps on a worker or on the
    // engine's thread.
    ReadyNote build(std::uint8_t key, std::uint8_t velocity, bool soft, std::uint64_t note_seed) const;

    // The gain that brings a note to the law (or to the body's level) at its
    // key and velocity; 1 when the engine levels nothing.
    double regulation_gain(std::uint8_t key, std::uint8_t velocity, bool soft, std::uint64_t note_seed,
                           std::span<const Partial> partials, std::span<const Weights> weights,
                           std::span<const float> shares) const;

    const Model& model() const { return *model_; }
    const VoiceSettings& settings() const { return settings_; }

private:
    NoteSpec note(std::uint8_t key, std::uint8_t velocity, bool soft, std::uint64_t note_seed) const;
    ReadyNote make(NoteSpec spec, std::uint8_t key, std::uint8_t velocity, bool soft, std::uint64_t note_seed) const;
    StringsReach reach(std::size_t ki, std::span<const Partial> partials, double g, std::uint64_t note_seed) const;

    std::shared_ptr<const Model> model_;
    VoiceSettings settings_;
    std::optional<BodyResponse> body_;
    std::optional<std::vector<LawRow>> law_;
    std::optional<std::array<float, 128>> gains_;
    std::optional<sympathetic::StringTable> strings_;
};

}  // namespace corvalune::stream::synth
