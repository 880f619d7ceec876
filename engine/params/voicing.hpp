#pragma once
// Voicing tables: what was measured on a real grand, partial by partial (the
// frequency of each partial, its level at each velocity layer and a two-stage
// decay record per layer), and the look-ups that interpolate them between
// velocity layers, measured keys and partial frequencies.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/util/result.hpp"

namespace corvalune {

// Two-stage decay of one partial: the late rate (amplitude e^(-sigma_after t)),
// how many times faster the early part falls, and the late part's level
// relative to the early part in dB.
struct Decay {
    double sigma_after = 0;
    double prompt_ratio = 0;
    double after_db = 0;
    bool operator==(const Decay&) const = default;
};

// One measured key. The list lengths need not agree: every look-up treats a
// missing layer or position as not measured.
struct NoteData {
    std::vector<double> freq;                               // Hz, partial 1 first
    std::vector<std::vector<std::optional<double>>> amp_db;  // per layer, per partial
    std::vector<std::vector<std::optional<Decay>>> decay;    // per layer, per partial
    bool operator==(const NoteData&) const = default;
};

// A full look-up: level in dB and the decay record.
struct Measured {
    double amp_db = 0;
    double sigma_after = 0;
    double prompt_ratio = 0;
    double after_db = 0;
};

struct Voicing {
    std::vector<double> velocities;                       // never empty
    std::vector<std::pair<std::uint8_t, NoteData>> notes;  // ascending by key, never empty

    bool operator==(const Voicing&) const = default;

    // Parses a main text and, optionally, a top-octave text whose notes replace
    // or join the main text's ones (both must have the same velocities).
    static Result<Voicing> parse_with(std::string_view main, std::optional<std::string_view> top);

    // Levels below -300 dB (measurement floor) become null, with their decays.
    Voicing cleaned() const;
    // Decays of the keys above 80 averaged with their neighbours in the list.
    Voicing evened() const;

    // Level and decay of partial n (from 1) at a key and velocity; the decay is
    // read at frequency freq.
    std::optional<Measured> partial(std::uint8_t key, double velocity, std::size_t n, double freq) const;

    // Level of partial n of one note between velocity layers.
    static std::optional<double> amp(std::span<const std::vector<std::optional<double>>> layers,
                                     std::span<const double> velocities, double velocity, std::size_t n);
    // Decay of one note at a velocity and frequency.
    static std::optional<Decay> decay_at(const NoteData& note, std::span<const double> velocities, double velocity,
                                         double freq);
    // Decay of one layer of one note at a frequency.
    static std::optional<Decay> decay_layer(const NoteData& note, std::size_t layer, double freq);

    // The process-wide tables: nullptr when absent.
    static const Voicing* c5();
    static const Voicing* c5_top();
    static const Voicing* every_key();
    static const Voicing* c5_clean();
    static const Voicing* c5_evened();
    static const Voicing* c5_top_clean();
    static const Voicing* c5_top_evened();
    static const Voicing* c5_clean_evened();
    static const Voicing* c5_top_clean_evened();
};

}  // namespace corvalune
