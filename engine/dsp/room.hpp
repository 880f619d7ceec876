#pragma once
// The room stage: the room reverb added to the engine's stereo output, in
// place, in whole blocks or in pieces. Two convolvers for a plain stereo pair
// of responses, four for a true-stereo room; their output is mixed with the
// dry signal. Once the input has been silent for longer than the room's tail
// and the output has stayed quiet for a while, the convolvers are put to rest,
// and from then on a silent block costs only the silence tests and the mix.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/dsp/conv.hpp"
#include "engine/dsp/reverb.hpp"

namespace corvalune::stream::room {

// Frames of one whole block; pieces are at most this long.
inline constexpr std::size_t kBlock = 1024;

// Output below this magnitude counts as quiet when deciding to rest.
inline constexpr float kQuiet = 3.16e-6f;

// The convolvers, in the order of the responses they were built from: left,
// right for a pair; left-to-left, left-to-right, right-to-left, right-to-right
// for a true-stereo room.
struct Stage {
    std::vector<conv::Convolver> convolvers;
    bool quad() const { return convolvers.size() == 4; }
};

class Room {
public:
    // The room of a parameter set's value list; none when the reverb is off.
    // The responses come from the process-wide cache (reverb::irs).
    static std::optional<Room> create(std::span<const double> values, double rate, std::uint64_t seed);

    // A room on responses already built (two or four of them), with the wet
    // level of a reverb amount. Keeps no reference to irs.
    static Room with_responses(const reverb::Irs& irs, double amount, double rate);

    Room(Room&&) noexcept = default;
    Room& operator=(Room&&) noexcept = default;

    // Adds the room to left and right in place. Whole blocks: exactly kBlock
    // frames (both buffers hold at least that many). Pieces: min(left length,
    // kBlock) frames, which right must hold as well. With `spread` the
    // convolvers run side by side on the work-stealing pool, with the same
    // result.
    void run(std::span<float> left, std::span<float> right, bool pieces, bool spread = false);

    // Some convolver still has sound to give.
    bool busy() const;

    const Stage& stage() const { return stage_; }
    std::uint64_t tail() const { return tail_; }
    std::uint64_t minimum_tail() const { return minimum_tail_; }
    float wet() const { return wet_; }
    float dry() const { return dry_; }

private:
    Room(Stage stage, float wet, std::uint64_t minimum_tail, std::uint64_t tail);

    // The wet sides, and for a true-stereo room what the right input gives
    // each side, kept apart so that all four convolvers may run at once.
    std::vector<float> wet_left_, wet_right_, right_to_left_, right_to_right_;
    Stage stage_;
    std::uint64_t silent_input_ = 0;  // frames since the input last sounded
    std::uint64_t quiet_output_ = 0;  // consecutive quiet output frames
    std::uint64_t minimum_tail_ = 0;
    std::uint64_t tail_ = 0;  // silent input frames before the room may rest
    float dry_ = 1.0f;
    float wet_ = 0.0f;
    bool rested_ = false;  // already rested in this silent stretch
};

// The text that tells whether two parameter sets give the same room: the
// reverb settings, the rate and the seed ("off" without reverb). Knobs that
// do not reach the reverb settings leave it unchanged.
std::string key(std::span<const double> values, double rate, std::uint64_t seed);

// How many frames of silent input must pass before what is left of a
// response can be ignored, in whole blocks of 1024: walking back from the end
// while the loudest block passed stays within ten times the peak of the
// window before it (minimum_tail rounded up to whole blocks, at least one), so
// a late echo that stands out is never cut. 0 for an empty response.
std::uint64_t guard(std::span<const float> response, std::uint64_t minimum_tail);

}  // namespace corvalune::stream::room

namespace corvalune::stream {
using room::Room;
}  // namespace corvalune::stream
