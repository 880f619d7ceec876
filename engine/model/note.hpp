#pragma once
// A built note: everything the renderers need to sound one note,
// with no further reference to knobs or measured tables. A plain value that
// can be built on one thread and played on another.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvalune {

// One exponentially decaying sinusoid: amp x e^(-rate t) x sin(2 pi freq t + phase).
// Also the record of a body or soundboard mode.
struct Partial {
    double freq = 0;       // Hz
    double amp = 0;        // linear, at the note start
    double rate = 0;       // amplitude decay, 1/s
    double damp_rate = 0;  // extra decay while the damper is on the string, 1/s
    double phase = 0;      // radians
    bool operator==(const Partial&) const = default;
};

// The optional hammer-noise burst: band-passed white noise under a short
// rise and an exponential decay.
struct NoiseBurst {
    double level = 0;       // linear peak, > 0 when present
    double centre_hz = 0;   // band-pass centre, at most 9000 Hz
    double decay_time = 0;  // seconds
    bool operator==(const NoiseBurst&) const = default;
};

// Strand index of a partial that belongs to no strand.
inline constexpr std::uint8_t kNoStrand = 255;

struct NoteSpec {
    std::optional<NoiseBurst> noise;
    std::vector<Partial> partials;
    std::vector<std::uint8_t> strand_of;  // one per partial: 0..19, or kNoStrand
    std::optional<std::vector<float>> residual;
    std::optional<std::vector<float>> residual_second;
    double ramp = 0;          // fade-in of the partial sum, seconds
    double onset = 0;         // onset time constant, seconds
    double knock_level = 0;   // knock pulse amplitude
    double knock_time = 0;    // knock pulse length, seconds
    double impact_level = 0;  // impact send gain
    double contact_time = 0;  // hammer contact time, seconds
    double impact_time = 0;   // impact window decay, seconds
    double pan = 0;           // stereo position
    double damper = 0;        // damper strength
    bool operator==(const NoteSpec&) const = default;
};

// How much of the model a note uses, chosen by render quality.
struct NoteDetail {
    std::size_t partials = 24;  // highest partial number
    std::size_t strings = 2;    // most unison strings modelled
    bool two_stage = false;     // prompt and aftersound partials, phantoms
    bool operator==(const NoteDetail&) const = default;
};

enum class QualityLevel : std::uint8_t { Draft = 0, Regular = 1, Final = 2 };

constexpr NoteDetail note_detail(QualityLevel q) {
    switch (q) {
        case QualityLevel::Draft: return {24, 2, false};
        case QualityLevel::Regular: return {24, 2, true};
        case QualityLevel::Final: return {160, 3, true};
    }
    return {24, 2, false};
}

}  // namespace corvalune
