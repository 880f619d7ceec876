/*
 * Designs and runs an eight-section stereo biquad cascade whose knob settings are the response
 * wanted at eight measurement frequencies. with_gains starts each section's gain at its target.
 * For a fixed number of passes it redesigns the whole cascade through Section::create, sums the dB
 * response of every section at each band's measurement point, and moves that band's gain toward
 * the shortfall. Sections that end near 0 dB are dropped, and each kept section gets left/right
 * state in states_. process carries that state from call to call, so buffers must arrive in stream
 * order.
 */
#include "engine/dsp/eq.hpp"

#include <cmath>
#include <algorithm>
#include <complex>
#include <numbers>
#include <string_view>

#include "engine/dsp/cookbook.hpp"
#include "engine/params/params.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/silence.hpp"

namespace corvalune::eq {
namespace {

// Parameter names of the bands, in band order. Eq::create looks each one up with knob_index.
constexpr std::array<std::string_view, kBands> kKnobs = {"eq_63", "eq_125", "eq_250", "eq_500",
                                                         "eq_1k", "eq_2k",  "eq_4k",  "eq_8k"};

constexpr double kPeakQ = 0.9;
// Each pass corrects a band by 0.8 of its error, so an isolated 5 dB error shrinks to 1 dB after
// one pass. Several passes are run because neighbouring bands shift each other.
constexpr int kPasses = 12;
constexpr double kStep = 0.8;

// Transposed direct form II over one channel; the state carries on.
void run(const Section& s, double& z1, double& z2, std::span<float> x) {
    for (float& sample : x) {
        const double in = sample;
        const double y = s.b0 * in + z1;
        z1 = s.b1 * in - s.a1 * y + z2;
        z2 = s.b2 * in - s.a2 * y;
        sample = static_cast<float>(y);
    }
}

// Both channels through one section at once: two independent recursions
// interleaved, each exactly as run() would compute it.
void run_pair(const Section& s, std::array<double, 2>& z1, std::array<double, 2>& z2, std::span<float> left,
              std::span<float> right) {
    // Pairs the channels only over their common length. The tail of the longer channel is finished
    // by run() below, using the state updated here.
    const std::size_t n = std::min(left.size(), right.size());
    double l1 = z1[0], l2 = z2[0], r1 = z1[1], r2 = z2[1];
    for (std::size_t i = 0; i < n; ++i) {
        const double xl = left[i];
        const double xr = right[i];
        const double yl = s.b0 * xl + l1;
        const double yr = s.b0 * xr + r1;
        l1 = s.b1 * xl - s.a1 * yl + l2;
        r1 = s.b1 * xr - s.a1 * yr + r2;
        l2 = s.b2 * xl - s.a2 * yl;
        r2 = s.b2 * xr - s.a2 * yr;
        left[i] = static_cast<float>(yl);
        right[i] = static_cast<float>(yr);
    }
    z1 = {l1, r1};
    z2 = {l2, r2};
    run(s, z1[0], z2[0], left.subspan(n));
    run(s, z1[1], z2[1], right.subspan(n));
}

std::array<Section, kBands> design_all(const std::array<double, kBands>& gains, double rate) {
    std::array<Section, kBands> out;
    for (std::size_t b = 0; b < kBands; ++b) out[b] = Section::create(b, gains[b], rate);
    return out;
}

}  // namespace

// Keeps frequencies at or below 0.45 of the rate, under Nyquist. At a rate of 16000 Hz, the 12000
// Hz measurement point becomes 7200 Hz.
double capped(double f, double rate) { return num::min(f, 0.45 * rate); }

Section Section::create(std::size_t band, double gain_db, double rate) {
    const double f = capped(kDesignHz[band], rate);
    const cookbook::Coeffs c = band == 0           ? cookbook::low_shelf(f, gain_db, rate)
                               : band == kBands - 1 ? cookbook::high_shelf(f, gain_db, rate)
                                                    : cookbook::peak(f, kPeakQ, gain_db, rate);
    // The braces follow Section's field order (a1, a2, b0, b1, b2), not the order of the
    // cookbook's fields.
    return {c.a1, c.a2, c.b0, c.b1, c.b2};
}

double Section::response_db(double f, double rate) const {
    const double w = 2.0 * std::numbers::pi * f / rate;
    // Evaluates the transfer function at z = e^{jw}. The ratio of squared magnitudes goes to dB
    // through 10·log10.
    const std::complex<double> z1 = dm::polar(1.0, -w);
    const std::complex<double> z2 = dm::polar(1.0, -2.0 * w);
    const std::complex<double> num = b0 + b1 * z1 + b2 * z2;
    const std::complex<double> den = 1.0 + a1 * z1 + a2 * z2;
    return 10.0 * dm::log10(std::norm(num) / std::norm(den));
}

double Eq::response_db(double f, double rate) const {
    double sum = 0.0;
    // Sections in cascade multiply, so their dB responses add.
    for (const Section& s : sections_) sum += s.response_db(f, rate);
    return sum;
}

std::optional<Eq> Eq::create(std::span<const double> values, double rate) {
    std::array<double, kBands> targets;
    // values is indexed through knob_index, so it must be the parameter set's full value list. A
    // knob outside ±12 dB is clamped, not rejected.
    for (std::size_t b = 0; b < kBands; ++b) targets[b] = num::clamp(values[knob_index(kKnobs[b])], -12.0, 12.0);
    return with_gains(targets, rate);
}

std::optional<Eq> Eq::with_gains(const std::array<double, kBands>& targets_db, double rate) {
    bool flat = true;
    // The negated test counts a NaN target as not flat.
    for (const double t : targets_db)
        if (!(std::fabs(t) < 1e-6)) flat = false;
    if (flat) return std::nullopt;

    std::array<double, kBands> gains = targets_db;
    for (int pass = 0; pass < kPasses; ++pass) {
        // Every band of a pass is corrected against the same cascade.
        const std::array<Section, kBands> cascade = design_all(gains, rate);
        for (std::size_t j = 0; j < kBands; ++j) {
            const double f = capped(kMeasureHz[j], rate);
            double response = 0.0;
            for (const Section& s : cascade) response += s.response_db(f, rate);
            // The correction is the gap between the target and the measured cascade at this band,
            // scaled by kStep: a target of 6 with 4 measured adds 1.6 dB. Gains stay within ±24
            // dB.
            gains[j] = num::clamp(gains[j] + kStep * (targets_db[j] - response), -24.0, 24.0);
        }
    }

    Eq eq;
    for (std::size_t b = 0; b < kBands; ++b) {
        // Bands whose final gain lies within 1e-4 dB of zero add no section. sections_ can
        // therefore be shorter than kBands, and its indices stop matching band numbers.
        if (std::fabs(gains[b]) > 1e-4) eq.sections_.push_back(Section::create(b, gains[b], rate));
    }
    // Creates one zeroed left/right state pair per kept section. process indexes both vectors with
    // the same i.
    eq.states_.assign(eq.sections_.size(), {});
    return eq;
}

void Eq::process(std::span<float> left, std::span<float> right) {
    const std::array<std::span<float>, 2> channels = {left, right};
    // Whether a channel is known to be all zero; tested once and again only
    // after a section has run over it.
    std::array<std::optional<bool>, 2> silent;
    // Sections run in cascade order, each over the whole buffer before the next one starts.
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        std::array<bool, 2> live{};
        for (std::size_t c = 0; c < 2; ++c) {
            State& st = states_[i][c];
            // Nonzero state means the section is still ringing from earlier input, so it must run
            // even when the input is silent.
            if (st.z1 != 0.0 || st.z2 != 0.0) {
                live[c] = true;
                continue;
            }
            // A silent channel with a rested section stays silent: skip it.
            if (!silent[c]) silent[c] = is_silent(channels[c]);
            live[c] = !*silent[c];
        }
        // run_pair is used only when both channels need this section. Its arithmetic matches run()
        // for each channel.
        if (live[0] && live[1]) {
            std::array<double, 2> z1 = {states_[i][0].z1, states_[i][1].z1};
            std::array<double, 2> z2 = {states_[i][0].z2, states_[i][1].z2};
            run_pair(sections_[i], z1, z2, left, right);
            states_[i][0] = {z1[0], z2[0]};
            states_[i][1] = {z1[1], z2[1]};
        } else {
            for (std::size_t c = 0; c < 2; ++c)
                if (live[c]) run(sections_[i], states_[i][c].z1, states_[i][c].z2, channels[c]);
        }
        // A section that ran may have changed the samples, so the cached silence answer is dropped
        // and the next section retests.
        for (std::size_t c = 0; c < 2; ++c)
            if (live[c]) silent[c].reset();
    }
}

}  // namespace corvalune::eq
