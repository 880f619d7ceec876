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

}  // namespace corvalune
