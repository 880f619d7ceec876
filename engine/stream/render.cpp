/*
 * Turns a raw render into a Rendered. It trims the silent tail down to, but not below, the last
 * event's frame, converts the samples to f32 at the gain or keeps f32 samples in place, and
 * records the peak in dBFS and the duration. finish and finish_in_place share the trimming in
 * loud_end and the packaging in finished.
 */
#include "engine/stream/render.hpp"

#include <cmath>
#include <utility>

#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::render {

namespace {

// One past the last frame above −90 dBFS at the gain, never before the last
// event's frame, never past length.
template <class Sample>
std::size_t loud_end(const std::vector<Sample>& left, const std::vector<Sample>& right, const double gain,
                     const double last_time, const std::size_t length, const std::uint32_t rate) {
    // For example, a last event at 2.5 s at 48000 Hz gives floor 120000. The saturating conversion
    // keeps a huge or infinite time from overflowing.
    const std::size_t floor = num::saturate<std::size_t>(std::ceil(last_time * rate));
    if (length <= floor) return length;
    // Scans backward so the first audible frame found is the last one in the render. When no frame
    // is audible, the trim lands on floor.
    for (std::size_t i = length; i-- > floor;) {
        if (audible(static_cast<double>(left[i]) * gain, static_cast<double>(right[i]) * gain)) return i + 1;
    }
    return floor;
}

double peak_dbfs(const float peak) {
    // For example, a peak of 0.5 gives about -6.02 dB. Silence gives minus infinity instead of a
    // log of zero.
    return peak > 0.0f ? 20.0 * dm::log10(static_cast<double>(peak)) : -std::numeric_limits<double>::infinity();
}

// The finished render of these trimmed samples, whose peak has been found.
Rendered finished(std::vector<float> left, std::vector<float> right, const float peak, const std::size_t notes,
                  const std::size_t oscillators, const std::uint32_t rate) {
    Rendered out;
    // The duration is measured from the trimmed length, not from length.
    out.duration_seconds = static_cast<double>(left.size()) / rate;
    out.left = std::move(left);
    out.right = std::move(right);
    out.peak_dbfs = peak_dbfs(peak);
    out.notes = notes;
    out.oscillators = oscillators;
    out.sample_rate = rate;
    return out;
}

}  // namespace

bool audible(const double left, const double right) {
    // −90 dBFS as a linear amplitude.
    constexpr double kLoud = 3.1622776601683775e-05;
    return std::fabs(left) > kLoud || std::fabs(right) > kLoud;
}

Rendered finish(std::vector<double> left, std::vector<double> right, const double gain,
                const double last_time, const std::size_t length, const std::size_t notes,
                const std::size_t oscillators, const std::uint32_t rate) {
    // Audibility is judged on the gained samples, so the trim matches what is written out.
    const std::size_t end = loud_end(left, right, gain, last_time, length, rate);

    std::vector<float> l(end);
    std::vector<float> r(end);
    float peak = 0.0f;
    for (std::size_t i = 0; i < end; ++i) {
        l[i] = static_cast<float>(left[i] * gain);
        r[i] = static_cast<float>(right[i] * gain);
        // The peak is taken after rounding to f32, so it matches the stored samples exactly.
        peak = num::max(peak, std::fabs(l[i]));
        peak = num::max(peak, std::fabs(r[i]));
    }
    return finished(std::move(l), std::move(r), peak, notes, oscillators, rate);
}

Rendered finish_in_place(std::vector<float> left, std::vector<float> right, const double last_time,
                         const std::size_t length, const std::size_t notes, const std::size_t oscillators,
                         const std::uint32_t rate) {
    const std::size_t end = loud_end(left, right, 1.0, last_time, length, rate);
    // Shrinking the vectors in place keeps their buffers, so no copy is made.
    left.resize(end);
    right.resize(end);
    float peak = 0.0f;
    for (std::size_t i = 0; i < end; ++i) {
        peak = num::max(peak, std::fabs(left[i]));
        peak = num::max(peak, std::fabs(right[i]));
    }
    return finished(std::move(left), std::move(right), peak, notes, oscillators, rate);
}

}  // namespace corvalune::render
