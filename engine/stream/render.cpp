#include "engine/stream/render.hpp"

#include <cmath>

#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::render {

namespace {

// −90 dBFS as a linear amplitude.
constexpr double kLoud = 3.1622776601683775e-05;

}  // namespace

Rendered finish(std::vector<double> left, std::vector<double> right, const double gain,
                const double last_time, const std::size_t length, const std::size_t notes,
                const std::size_t oscillators, const std::uint32_t rate) {
    const std::size_t floor = num::saturate<std::size_t>(std::ceil(last_time * rate));
    std::size_t end = length;
    if (length > floor) {
        end = floor;
        for (std::size_t i = length; i-- > floor;) {
            if (std::fabs(left[i] * gain) > kLoud || std::fabs(right[i] * gain) > kLoud) {
                end = i + 1;
                break;
            }
        }
    }

    Rendered out;
    out.left.resize(end);
    out.right.resize(end);
    float peak = 0.0f;
    for (std::size_t i = 0; i < end; ++i) {
        out.left[i] = static_cast<float>(left[i] * gain);
        out.right[i] = static_cast<float>(right[i] * gain);
        peak = num::max(peak, std::fabs(out.left[i]));
        peak = num::max(peak, std::fabs(out.right[i]));
    }
    out.peak_dbfs = peak > 0.0f ? 20.0 * dm::log10(static_cast<double>(peak)) : -std::numeric_limits<double>::infinity();
    out.duration_seconds = static_cast<double>(end) / rate;
    out.notes = notes;
    out.oscillators = oscillators;
    out.sample_rate = rate;
    return out;
}

}  // namespace corvalune::render
