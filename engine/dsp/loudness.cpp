/*
 * Measures the loudness and true peak of stereo float buffers, limits them, and levels whole
 * buffers to a loudness target. integrated() K-weights each channel with two f64 biquads and sums
 * energy over 100 ms slices. It then joins four slices into each overlapping gating block and
 * averages the blocks that pass an absolute gate and then a relative gate. true_peak_db() takes
 * the sample peak and raises it with three interpolated points between samples. Limiter is a
 * look-ahead gain computer with a delay line whose state lasts across process() calls.
 * level_to_at_most runs fresh limiters over copies of the audio for up to eight passes, then
 * replaces the caller's buffers.
 */
#include "engine/dsp/loudness.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/fpmode.hpp"
#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::loudness {
namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// One K-weighting stage, transposed direct form II in f64.
struct Stage {
    double b0, b1, b2, a1, a2;
    // The state starts at zero for each new KWeighting, so every measurement begins from rest.
    double z1 = 0, z2 = 0;

    // The same transposed direct form II as the equaliser, one sample at a time, with state
    // carried in z1 and z2.
    double run(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// The two stages re-derived from their analogue prototypes for the rate, so
// that every sample rate measures alike.
struct KWeighting {
    Stage shelf;
    Stage high_pass;

    // Each stage is the bilinear transform of its prototype with k = tan(pi_f0 / rate). Only k
    // depends on the rate.
    explicit KWeighting(double rate) {
        {
            constexpr double pi_f0 = 5284.078578647628;
            constexpr double q = 0.7071752369554196;
            constexpr double vh = 1.5848647011308556;
            constexpr double vb = 1.2587209302325617;
            const double k = dm::tan(pi_f0 / rate);
            const double a0 = 1 + k / q + k * k;
            shelf = Stage{(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                          2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
        }
        {
            constexpr double pi_f0 = 119.8061151453059;
            constexpr double q = 0.5003270373238773;
            const double k = dm::tan(pi_f0 / rate);
            const double a0 = 1 + k / q + k * k;
            // The numerator 1, -2, 1 places a double zero at DC, so constant input is removed.
            // Only the feedback terms are divided by a0.
            high_pass = Stage{1.0, -2.0, 1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
        }
    }

    // The shelf runs first, then the high-pass.
    double run(double x) { return high_pass.run(shelf.run(x)); }
};

// Converts mean-square power to LUFS as 10·log10(p) - 0.691, so a power of 1 reads -0.691.
double db_of_power(double p) { return -0.691 + 10 * dm::log10(p); }

// The true-peak interpolator: the points a quarter, a half and three quarters
// of the way between the window's samples 7 and 8, by a sinc under a Hann
// window spanning 8 samples each side.
using Taps = std::array<std::array<float, 16>, 3>;

// Built once, on the first call. Tap k lies k - 7 - phi samples from the interpolated point. Since
// phi is 0.25, 0.5 or 0.75, x is never zero and sin(x)/x needs no special case.
const Taps& oversampling_taps() {
    static const Taps taps = [] {
        Taps t{};
        for (int p = 0; p < 3; ++p) {
            const double phi = 0.25 * (p + 1);
            for (int k = 0; k < 16; ++k) {
                const double x = (k - 7 - phi) * std::numbers::pi;
                t[p][k] = static_cast<float>(dm::sin(x) / x * 0.5 * (1 + dm::cos(x / 8)));
            }
        }
        return t;
    }();
    return taps;
}

// Returns the largest of the incoming peak, every sample's magnitude and every interpolated point.
// A buffer shorter than one 16-sample window gets only its sample peak.
float raise_to_true_peak(std::span<const float> x, float peak) {
    for (float v : x) peak = num::max(peak, std::abs(v));
    if (x.size() < 16) return peak;
    const Taps& taps = oversampling_taps();
    // Window s covers samples s to s+15, and its interpolated points lie between samples s+7 and
    // s+8.
    for (std::size_t s = 0; s + 16 <= x.size(); ++s) {
        const float* w = x.data() + s;
        // Even a 50 % overshoot between these two samples would not beat the
        // running peak: skip the window.
        if (!(peak <= 1.5f * num::max(std::abs(w[7]), std::abs(w[8])))) continue;
        for (const auto& h : taps) {
            float v = 0.0f;
            // A 16-tap dot product, accumulated in float.
            for (int k = 0; k < 16; ++k) v += w[k] * h[k];
            peak = num::max(peak, std::abs(v));
        }
    }
    return peak;
}

}  // namespace

// Per-sample K-weighted power with both channels summed, over the shorter length. Each call starts
// the filters from rest.
std::vector<double> k_weighted_power(std::span<const double> left, std::span<const double> right, double rate) {
    const std::size_t n = std::min(left.size(), right.size());
    KWeighting l(rate), r(rate);
    std::vector<double> power(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double yl = l.run(left[i]);
        const double yr = r.run(right[i]);
        power[i] = yl * yl + yr * yr;
    }
    return power;
}

double integrated(std::span<const float> left, std::span<const float> right, double rate) {
    // w is a 100 ms slice: 4800 frames at 48000 Hz.
    const auto w = num::round_saturate<std::size_t>(0.1 * rate);
    const std::size_t n = std::min(left.size(), right.size());
    // w > n / 4 is n < 4w without the overflow.
    if (w == 0 || w > n / 4) return kMinusInf;
    // c counts whole slices; frames past c·w are not measured. Because n ≥ 4w, c is at least 4,
    // and blocks = c - 3 is at least 1.
    const std::size_t c = n / w;
    KWeighting kl(rate), kr(rate);
    std::vector<double> energy(c, 0.0);
    for (std::size_t j = 0; j < c; ++j) {
        double e = 0;
        for (std::size_t i = j * w; i < (j + 1) * w; ++i) {
            const double yl = kl.run(left[i]);
            const double yr = kr.run(right[i]);
            e += yl * yl + yr * yr;
        }
        energy[j] = e;
    }
    // Gating blocks of 400 ms, overlapping by 75 %.
    const std::size_t blocks = c - 3;
    std::vector<double> power(blocks), level(blocks);
    const double span = static_cast<double>(4 * w);
    for (std::size_t j = 0; j < blocks; ++j) {
        // A block's mean power is the energy of its four slices divided by 4w frames.
        power[j] = (energy[j] + energy[j + 1] + energy[j + 2] + energy[j + 3]) / span;
        level[j] = db_of_power(power[j]);
    }
    // mean_above averages the power of the blocks whose level is above the gate. It returns 0.0
    // when no block passes.
    auto mean_above = [&](double gate) {
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t j = 0; j < blocks; ++j) {
            if (level[j] > gate) {
                sum += power[j];
                ++count;
            }
        }
        return count == 0 ? 0.0 : sum / static_cast<double>(count);
    };
    // The relative gate sits 10 LU below the mean of the blocks above the absolute gate, but never
    // below that gate: blocks averaging -20 LUFS put it at -30.
    const double relative_gate = num::max(db_of_power(mean_above(kAbsoluteGate)) - 10, kAbsoluteGate);
    const double result = db_of_power(mean_above(relative_gate));
    // Any non-finite result is reported as -inf.
    return std::isfinite(result) ? result : kMinusInf;
}

double true_peak_db(std::span<const float> left, std::span<const float> right) {
    // Both channels share one running peak, so the second call can skip windows that cannot beat
    // the first channel's peak.
    float peak = raise_to_true_peak(left, 0.0f);
    peak = raise_to_true_peak(right, peak);
    return peak > 0.0f ? 20 * dm::log10(static_cast<double>(peak)) : kMinusInf;
}

// ---- Limiter ----

Limiter::Limiter(double rate, float ceiling, float ride_smoothing, float ride_climb)
    : ceiling_(ceiling),
      release_(static_cast<float>(1 - dm::exp(-1 / (0.2 * rate)))),
      ride_smoothing_(ride_smoothing),
      ride_climb_(ride_climb) {
    // Look-ahead is 5 ms and at least one frame: 240 frames at 48000 Hz. gain_sum_ starts at the
    // frame count because every gain slot starts at 1. release_ is a one-pole coefficient with a
    // 200 ms time constant.
    const std::size_t frames = std::max<std::size_t>(1, num::saturate<std::size_t>(0.005 * rate));
    delay_.assign(frames, Frame{});
    gains_.assign(frames, 1.0f);
    gain_sum_ = static_cast<double>(frames);
}

Limiter Limiter::with_ceiling(double rate, float ceiling) { return Limiter(rate, ceiling, 0.0f, 0.0f); }

Limiter Limiter::with_ride(double rate, float ceiling, float ride_smoothing, float ride_climb) {
    return Limiter(rate, ceiling, ride_smoothing, ride_climb);
}

Limiter Limiter::live(double rate) {
    // The live preset: a ceiling of 0.891 linear, ride smoothing with a 250 ms time constant, and
    // a climb of 5 dB per second. The climb works because ride_climb_ is added in dB once per
    // frame.
    return with_ride(rate, 0.891f, static_cast<float>(1 - dm::exp(-1 / (0.25 * rate))), static_cast<float>(5 / rate));
}

// Ramps gain linearly from start_gain to end_gain across the block, then limits. Output lags input
// by lookahead frames, held in delay_ between calls. Returns the smallest smoothed gain, which is
// 1 when nothing was limited or n is 0.
float Limiter::process(std::span<float> left, std::span<float> right, float start_gain, float end_gain) {
    const std::size_t n = left.size();
    if (right.size() < n) fatal("the limiter's right buffer is shorter than its left");
    const FlushDenormals flush;
    const std::size_t look = gains_.size();
    // Dividing by max(n, 1) avoids a division by zero on an empty block.
    const float step = (end_gain - start_gain) / static_cast<float>(std::max<std::size_t>(n, 1));
    const bool riding = ride_smoothing_ > 0.0f;
    float smallest = 1.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float g = start_gain + static_cast<float>(i) * step;
        float xl = left[i] * g;
        float xr = right[i] * g;
        // Non-finite input becomes silence, so it cannot corrupt the envelope or the delay line.
        if (!std::isfinite(xl)) xl = 0.0f;
        if (!std::isfinite(xr)) xr = 0.0f;
        const float p = num::max(std::abs(xl), std::abs(xr));

        // A frame over the ceiling pulls envelope_ down to the gain that just meets it (p at twice
        // the ceiling gives 0.5). It also restarts the hold for one look-ahead length, so release
        // waits until that frame has left the delay.
        if (p > ceiling_) {
            envelope_ = num::min(envelope_, ceiling_ / p);
            hold_ = look;
        } else if (hold_ > 0) {
            --hold_;
        } else if (riding && ride_ < -2.0f) {
            const float db = 20.0f * dm::log10(num::max(envelope_, 1e-6f)) + ride_climb_;
            envelope_ = dm::pow(10.0f, num::min(db, 0.0f) / 20.0f);
        } else if (envelope_ < 1.0f) {
            // One-pole release toward 1. In ride mode it snaps to 1 once within 0.001 of it.
            const float e = (1.0f - envelope_) * release_ + envelope_;
            envelope_ = riding && 1.0f - e < 0.001f ? 1.0f : e;
        }

        float applied = envelope_;
        // ride_ tracks the envelope in dB. It falls toward a deeper envelope at the smoothing rate
        // and rises by at most ride_climb_ per frame. The gain applied is the smaller of the two.
        if (riding) {
            if (envelope_ >= 1.0f && ride_ >= 0.0f) {
                applied = 1.0f;
            } else {
                const float v = 20.0f * dm::log10(num::max(envelope_, 1e-6f));
                if (ride_ > v) {
                    ride_ += (v - ride_) * ride_smoothing_;
                } else {
                    ride_ = num::min(ride_ + ride_climb_, v);
                }
                applied = num::min(envelope_, dm::pow(10.0f, ride_ / 20.0f));
            }
        }

        // gains_ is a ring of the last look gains, and s is their moving average. A drop that
        // enters with a loud frame is therefore at full depth by the time that frame leaves the
        // delay.
        gain_sum_ += static_cast<double>(applied) - static_cast<double>(gains_[position_]);
        gains_[position_] = applied;
        // The min with 1 stops rounding in the running sum from producing a gain above unity.
        const float s = static_cast<float>(num::min(gain_sum_ / static_cast<double>(look), 1.0));

        // The slot is read before it is written, so every frame comes out exactly look frames
        // after it went in.
        const Frame out = delay_[position_];
        delay_[position_] = Frame{xl, xr};
        if (++position_ == look) {
            position_ = 0;
            // Refresh the running sum exactly so that rounding cannot drift.
            double sum = 0;
            for (float a : gains_) sum += a;
            gain_sum_ = sum;
        }
        left[i] = out.left * s;
        right[i] = out.right * s;
        smallest = num::min(smallest, s);
    }
    return smallest;
}

// ---- levelling ----

std::string Levelled::says() const {
    // The report says "no limiting" when the deepest gain reduction stays below 0.05 dB. Otherwise
    // it gives the depth and the percentage of chunks that were limited.
    std::string line = num::format_fixed(out, 1);
    line += " LUFS, true peak ";
    line += num::format_fixed(peak, 1, true);
    line += " dB (";
    line += num::format_fixed(gain, 1, true);
    line += " dB from ";
    line += num::format_fixed(in, 1);
    line += " LUFS; ";
    if (deepest < 0.05) {
        line += "no limiting";
    } else {
        line += "limiter up to ";
        line += num::format_fixed(deepest, 1);
        line += " dB, at work ";
        line += num::format_plain(limited_share * 100);
        line += "% of the time";
    }
    line += ")";
    if (at_limit) line += " (as loud as it goes with its peaks held to the limiter's most)";
    return line;
}

std::optional<Levelled> level_to_at_most(std::vector<float>& left, std::vector<float>& right, double rate,
                                         double target, double ceiling, double depth) {
    // When integrated loudness is non-finite (under 400 ms of audio, or nothing passes the gates),
    // the caller's buffers are left untouched.
    const double in = integrated(left, right, rate);
    if (!std::isfinite(in)) return std::nullopt;
    const double first_peak = true_peak_db(left, right);
    // cap is the gain that would lift the unlimited true peak depth dB over the ceiling: a peak of
    // -6 with ceiling -1 and depth 12 allows at most +17 dB.
    const double cap = ceiling - first_peak + depth;
    // num::min leaves the gain uncapped when the cap is NaN.
    double gain = num::min(target - in, cap);
    double working_ceiling = ceiling;
    bool at_limit = false;

    constexpr std::size_t kChunk = 256;
    const std::size_t longest = std::max(left.size(), right.size());
    std::vector<float> l, r;
    double applied = gain, out = in, peak = first_peak, deepest = 0, share = 0;
    double previous_gain = 0, previous_out = 0;
    for (int pass = 0; pass < 8; ++pass) {
        // Each pass uses a fresh limiter, so no state carries over between passes. Its ceiling
        // drops in later passes when the measured peak overshoots.
        auto limiter = Limiter::with_ceiling(rate, static_cast<float>(dm::pow(10.0, working_ceiling / 20)));
        const std::size_t look = limiter.lookahead();
        // The copies run look-ahead frames past the end so that the delayed
        // output covers the whole input; a shorter channel is padded with
        // silence to the longer one.
        const std::size_t frames = longest + look;
        l.assign(frames, 0.0f);
        r.assign(frames, 0.0f);
        std::copy(left.begin(), left.end(), l.begin());
        std::copy(right.begin(), right.end(), r.begin());
        const float g = static_cast<float>(dm::pow(10.0, gain / 20));
        float smallest = 1.0f;
        std::size_t chunks = 0, limited = 0;
        // A 256-frame chunk counts as limited when its smallest gain is below 0.99. These counts
        // feed the share given in the report.
        for (std::size_t s = 0; s < frames; s += kChunk) {
            const std::size_t k = std::min(kChunk, frames - s);
            const float m = limiter.process(std::span(l).subspan(s, k), std::span(r).subspan(s, k), g, g);
            smallest = num::min(smallest, m);
            ++chunks;
            if (m < 0.99f) ++limited;
        }
        // Dropping the first look frames realigns the delayed output with the input. The resizes
        // then restore each channel's own length.
        l.erase(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(look));
        r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(look));
        l.resize(left.size());
        r.resize(right.size());

        deepest = -20 * dm::log10(num::max(static_cast<double>(smallest), 1e-6));
        share = chunks == 0 ? 0.0 : static_cast<double>(limited) / static_cast<double>(chunks);
        out = integrated(l, r, rate);
        peak = true_peak_db(l, r);
        applied = gain;

        // slope estimates how many dB the output moves per dB of gain across the last two passes,
        // clamped to 0.25..1. If a 2 dB change moved the output by 1 dB, the slope is 0.5 and the
        // next correction is doubled.
        double slope = 1.0;
        if (pass > 0) {
            const double change = gain - previous_gain;
            if (std::abs(change) > 0.001) slope = num::clamp((out - previous_out) / change, 0.25, 1.0);
        }
        previous_gain = gain;
        previous_out = out;

        const double err = target - out;
        const double over = peak - ceiling;
        // Stops once the output is within 0.05 LU of the target and the peak is at or under the
        // ceiling.
        if (std::abs(err) < 0.05 && over <= 0) break;
        // Moves the gain toward the target unless the cap blocks a raise. In that case at_limit is
        // set, and the loop continues only while the peak still overshoots.
        if (err <= 0 || gain + err <= cap) {
            gain = num::min(gain + err / slope, cap);
        } else {
            at_limit = true;
            if (over <= 0) break;
        }
        // Overshoot from inter-sample peaks the limiter missed lowers its ceiling by that
        // overshoot plus 0.02 dB.
        if (over > 0) working_ceiling -= over + 0.02;
    }

    // Any overshoot that remains is removed by plain scaling, which lowers the loudness by the
    // same number of dB.
    if (peak > ceiling) {
        const float scale = static_cast<float>(dm::pow(10.0, (ceiling - peak) / 20));
        for (float& x : l) x *= scale;
        for (float& x : r) x *= scale;
        out -= peak - ceiling;
        peak = ceiling;
    }
    // Only at this point are the caller's buffers replaced with the levelled copies.
    left = std::move(l);
    right = std::move(r);
    // After eight passes without meeting the target the report gives the gain
    // the last pass applied, not the correction it computed for a ninth.
    return Levelled{in, out, peak, applied, deepest, share, at_limit};
}

std::optional<Levelled> level_to(std::vector<float>& left, std::vector<float>& right, double rate, double target,
                                 double ceiling) {
    return level_to_at_most(left, right, rate, target, ceiling, 12.0);
}

bool fade_out_if_sounding(std::span<float> left, std::span<float> right, const double rate, const double seconds) {
    const std::size_t c = std::min(left.size(), right.size());
    // Returns false without fading when either channel is empty.
    if (c == 0) return false;
    const auto frames = [](const double x) {
        // Saturating: a huge or non-finite product counts as "everything".
        if (!(x >= 0.0)) return std::size_t{0};
        if (x >= 1.8e19) return std::numeric_limits<std::size_t>::max();
        return static_cast<std::size_t>(x);
    };
    // w is the last 100 ms, or the whole common length if that is shorter.
    const std::size_t w = std::min(frames(0.1 * rate), c);
    const auto quiet = [&](std::span<const float> side) {
        return std::all_of(side.begin() + static_cast<std::ptrdiff_t>(c - w),
                           side.begin() + static_cast<std::ptrdiff_t>(c),
                           [](const float x) { return std::fabs(x) < 1e-4f; });
    };
    // The fade happens only when the last 100 ms of either channel holds a sample of magnitude
    // 1e-4 or more. The return value says whether it faded.
    if (quiet(left) && quiet(right)) return false;
    // d is the fade length in frames, clipped to the common length and kept at least 1.
    const std::size_t d = std::max<std::size_t>(std::min(c, frames(rate * seconds)), 1);
    for (std::size_t k = 1; k <= d; ++k) {
        // A raised cosine: g starts just below 1 at k = 1 and reaches 0 at k = d, so the final
        // frame becomes silent.
        const double g = (1.0 + dm::cos(std::numbers::pi * static_cast<double>(k) / static_cast<double>(d))) / 2.0;
        const std::size_t i = c - d + k - 1;
        left[i] = static_cast<float>(left[i] * g);
        right[i] = static_cast<float>(right[i] * g);
    }
    return true;
}

}  // namespace corvalune::loudness
