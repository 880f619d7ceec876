/*
 * Applies a FileLevel rule to a finished stereo render and returns a one-line report. Loudness
 * hands the work to loudness::level_to_at_most, with a -1 dBTP ceiling and at most 12 dB of
 * limiting. Peak scales both channels so the true peak lands on that ceiling. AsIs only measures.
 */
#include "engine/dsp/file_level.hpp"

#include <cmath>

#include "engine/dsp/loudness.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/number_text.hpp"

namespace corvalune {

namespace {

constexpr double kCeiling = -1.0;   // dBTP
constexpr double kDepth = 12.0;     // dB of limiting at most

}  // namespace

std::string FileLevel::apply(std::vector<float>& left, std::vector<float>& right, const double rate) const {
    switch (kind) {
        case Kind::Loudness: {
            const auto levelled = loudness::level_to_at_most(left, right, rate, target, kCeiling, kDepth);
            return levelled ? levelled->says() : "silence";
        }
        case Kind::Peak: {
            const double tp = loudness::true_peak_db(left, right);
            if (!std::isfinite(tp)) return "silence";
            // g is the gain that puts the measured true peak exactly on the ceiling: a peak of -7
            // dBTP gives +6 dB, a factor of about 1.995.
            const double g = kCeiling - tp;
            const double factor = dm::pow(10.0, g / 20.0);
            for (float& x : left) x = static_cast<float>(x * factor);
            for (float& x : right) x = static_cast<float>(x * factor);
            const double l = loudness::integrated(left, right, rate);
            return num::format_fixed(l, 1) + " LUFS, true peak " + num::format_fixed(kCeiling, 1, true) + " dB (" +
                   num::format_fixed(g, 1, true) + " dB, no limiting)";
        }
        case Kind::AsIs: {
            const double tp = loudness::true_peak_db(left, right);
            const double l = loudness::integrated(left, right, rate);
            std::string text = num::format_fixed(l, 1) + " LUFS, true peak " + num::format_fixed(tp, 1, true) +
                               " dB, at its own level";
            // A true peak above 0 dB means the samples go past full scale, so the report adds a
            // warning.
            if (tp > 0.0) text += " CLIPPED: lower the levels (gain, or the layers')";
            return text;
        }
    }
    // Reached only for a kind value outside the three enumerators.
    return "silence";
}

}  // namespace corvalune
