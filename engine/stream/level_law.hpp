#pragma once
// The level law: how loud each key's note is early on through the body and
// the microphones, measured over the keyboard at five velocities and
// smoothed, and the correction that brings a note to it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/dsp/body_response.hpp"
#include "engine/model/model.hpp"
#include "engine/model/note.hpp"
#include "engine/stream/weights.hpp"

namespace corvalune::stream {

// Early levels in dB at the law velocities 20, 45, 70, 95 and 120, per key.
using LawRow = std::array<double, 5>;
inline constexpr std::array<std::uint8_t, 5> kLawVelocities = {20, 45, 70, 95, 120};

// What the level law and the note-on need to place and measure a note.
struct NotePlacement {
    MicSettings mics;
    bool keyed = false;       // the key-phase switch
    bool even_body = false;   // feed shares from the body response
    float share_ceiling = 1.1885022f;
};

// A note's early level through body and microphones, as the level law
// measures it: weights from the placement, feed shares, 0.5 s of energy.
double note_early_level(const BodyResponse& body, const NotePlacement& place, std::size_t key,
                        std::span<const Partial> partials);

// The level law of a model: 88 keys x 5 velocities measured on four threads,
// then smoothed over 13 keys (the edge rows counted again for the missing
// neighbours).
std::vector<LawRow> measure_level_law(const Model& model, const BodyResponse& body, const NoteDetail& detail,
                                      std::uint64_t seed, const NotePlacement& place);

// Row k of the law: the mean of raw rows k - 6 .. k + 6, the edge rows
// standing in for the keys beyond the keyboard.
std::vector<LawRow> smooth_law(const std::vector<LawRow>& raw);

// The correction that brings a note of early level own_db to the law's
// law_db: the level ratio limited to 0.4 .. 2.5, to the power "regulation".
double law_gain(double law_db, double own_db, double regulation);

// The law's level at key index k and velocity v: linear within the law's
// velocity segments, extended by at most half a segment at both ends.
double law_level(const std::vector<LawRow>& law, std::size_t k, std::uint8_t v);

}  // namespace corvalune::stream
