#pragma once
// Modal impulse responses: the body and soundboard resonances heard as sums of
// seeded decaying sinusoids, rendered in parallel chunks and, for the
// soundboard, kept in a disk cache.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/model/board_mode.hpp"
#include "engine/model/note.hpp"

namespace corvalune::dsp {

// count seeded body modes between max(28, 45 + 60 (1 - size)) Hz and 6 kHz.
std::vector<Partial> body_modes(std::size_t count, double size, double ring, double tone, std::uint64_t seed);

// The summed response of the modes, exactly len samples. Chunks of 32 modes
// run on the work-stealing pool and are summed in chunk order, so the result
// does not depend on the thread count.
std::vector<double> modal_ir(std::span<const Partial> modes, std::size_t len, double rate);

// modal_ir through the disk cache (off when "CORVALUNE_NO_CACHE" is set).
std::vector<double> modal_ir_cached(std::span<const Partial> modes, std::size_t len, double rate);

// Body response of unit energy.
std::vector<double> body_ir(double rate, std::size_t count, double size, double ring, double tone,
                            std::uint64_t seed);

// The second channel's body response: the first channel's modes decorrelated
// by width (none or <= 0 gives body_ir exactly).
std::vector<double> body_ir_side(double rate, std::size_t count, double size, double ring, double tone,
                                 std::uint64_t seed, std::optional<double> width);

// What the streaming engine gathers to build its two body responses.
struct BodyInputs {
    double rate = 48000;
    std::size_t count = 80;  // 320 at the finest quality
    double size = 1;         // min("size", 1)
    double body = 0;         // "body"
    double soundboard = 0;   // "soundboard"
    double width = 0;        // "stereo_spread"
    double ring = 1;         // "body_ring"
    double tone = 0;         // "tone_match"
    std::uint64_t seed = 0;  // engine seed
    std::span<const BoardMode> board;
};

// The streaming engine's body response of one channel (0 or 1).
std::vector<float> body_channel_ir(const BodyInputs& in, int channel);

}  // namespace corvalune::dsp
