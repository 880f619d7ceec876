#pragma once
// A finished offline render, as the file writers, levelling and reports take it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace corvalune {

struct Rendered {
    std::vector<float> left;
    // Same length as left.
    std::vector<float> right;
    std::size_t notes = 0;
    std::size_t oscillators = 0;
    // Length of a channel divided by the sample rate.
    double duration_seconds = 0.0;
    // 20·log10 of the largest absolute sample; −∞ for silence.
    double peak_dbfs = -std::numeric_limits<double>::infinity();
    std::uint32_t sample_rate = 0;
};

namespace render {

// Whether a frame is above −90 dBFS: finishing a render trims the frames
// after the last such frame.
bool audible(double left, double right);

// Finishes a raw render: trims the tail after the last frame above −90 dBFS
// (never before the last event's frame, never past length), applies the gain
// on the way to f32 and measures the peak. Both lists hold at least length
// samples; they are released.
Rendered finish(std::vector<double> left, std::vector<double> right, double gain, double last_time,
                std::size_t length, std::size_t notes, std::size_t oscillators, std::uint32_t rate);

// finish at gain 1 for a render already in f32: the same trim and peak, the
// same samples, with the lists themselves trimmed and kept as the result, so
// that no second copy is ever made.
Rendered finish_in_place(std::vector<float> left, std::vector<float> right, double last_time, std::size_t length,
                         std::size_t notes, std::size_t oscillators, std::uint32_t rate);

}  // namespace render

}  // namespace corvalune
