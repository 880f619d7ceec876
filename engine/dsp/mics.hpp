#pragma once
// The microphone mix: the engine's seven lanes heard by up to four virtual
// microphones (inside the instrument, at the player, at the side, in the
// room). Each weighs the lanes its own way, colours them with two filters and
// may widen or narrow its image; the room microphone adds seeded early
// reflections. The microphones are summed with gains normalised by their
// total, then an overall width and a presence peak finish the mix.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/params/params.hpp"

namespace corvalune::stream {

// One second-order section in transposed direct form II, all in f32,
// coefficients normalised by a0.
struct Biquad {
    float a1 = 0;
    float a2 = 0;
    float s1 = 0;
    float s2 = 0;
    float b0 = 1;
    float b1 = 0;
    float b2 = 0;

    bool resting() const { return s1 == 0.0f && s2 == 0.0f; }
};

// One biquad to run in place over one buffer.
struct BiquadJob {
    Biquad* biquad;
    std::span<float> buffer;
};

// Runs one job: y = b0 x + s1; s1 = s2 + (b1 x - a1 y); s2 = b2 x - a2 y.
void run_biquad(Biquad& q, std::span<float> x);

// Runs up to eight jobs side by side, one per vector lane, over as many
// samples as the shortest buffer holds; the same bits as run_biquad on each.
void run_lanes_avx2(std::span<const BiquadJob> jobs);

// Smallest power of two above the largest tap delay.
std::size_t delay_line_length(std::uint64_t largest_delay);

struct EarlyTap {
    std::uint64_t delay;  // samples
    float left;
    float right;
};

// The room microphone's early reflections, read from a delay line of the
// microphone's mid signal.
struct Early {
    std::array<EarlyTap, 14> taps;
    std::vector<float> line;  // a power of two long
    std::uint64_t position = 0;
    std::uint64_t zeros = 0;  // consecutive zeros written; starts at the line's length
    // Work space: the largest delay, the line's tail joined to a block, and
    // the per-sample tap sums.
    std::size_t reach = 0;
    std::vector<float> history, sum_left, sum_right;

    // Writes mid into the line and adds the taps' sums to left and right, as
    // if sample by sample: write, then read every tap in order. Blocks of
    // silence into an empty line only advance the position.
    void process(std::span<const float> mid, std::span<float> left, std::span<float> right);
};

struct Mic {
    std::vector<std::array<Biquad, 2>> filters;  // per stage: left, right
    std::optional<Early> early;
    float gain = 0;
    float body_weight = 1;
    float knock_weight = 1;
    float strings_weight = 1;
    float width = 1;
};

// Lane order: voice left, voice right, body left, body right, knock (already
// scaled by the engine), strings left, strings right.
using Lanes = std::array<std::span<const float>, 7>;

class Mics {
public:
    // Reads "mic_inside", "mic_player", "mic_side", "mic_ambient", "mic_width"
    // and "presence". None when the side microphone alone would be heard
    // unchanged: the engine then sums the lanes itself.
    static std::optional<Mics> create(const Params& params, double rate, std::size_t block, std::uint64_t seed);

    // Mixes n = left.size() frames (n <= block; every lane holds at least n).
    void process(const Lanes& lanes, std::span<float> left, std::span<float> right);

    const std::vector<Mic>& mics() const { return mics_; }
    float norm() const { return norm_; }

    // Some microphone's delay line still holds a sample above 1e-9 in
    // magnitude (or one that is not a number): reflections are still to come.
    bool holding() const;

private:
    std::vector<Mic> mics_;
    std::size_t block_ = 0;
    std::vector<float> mid_;
    std::vector<std::array<std::vector<float>, 2>> scratch_;  // per microphone: left, right
    std::optional<std::array<Biquad, 2>> presence_;
    float norm_ = 0;
    float width_ = 1;
};

}  // namespace corvalune::stream
