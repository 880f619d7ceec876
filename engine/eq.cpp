/*
 * Builds an eight-band equaliser from knob values and runs it over stereo blocks. Targets are
 * clamped to ±12 dB. Twelve passes then adjust the section gains, because neighbouring sections
 * overlap: each band's gain moves by 0.8 of the gap between its target and the whole cascade's
 * response at its measurement frequency. Band 0 is a low shelf, the last band a high shelf and the
 * others peaks at Q 0.9, each with its frequency capped at 0.45 of the rate. Sections with
 * near-zero gain are dropped, and each kept section has its own per-channel state, which process
 * carries across calls.
 */
#include "engine/eq.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <string_view>

#include "engine/cookbook.hpp"
#include "engine/numeric.hpp"
#include "engine/params.hpp"

namespace corvalune::eq {
namespace {

constexpr std::array<std::string_view, kBands> kKnobs = {"eq_63", "eq_125", "eq_250", "eq_500",
                                                         "eq_1k", "eq_2k",  "eq_4k",  "eq_8k"};

constexpr double kPeakQ = 0.9;
constexpr int kPasses = 12;
// Fraction of each band's error applied per pass.
constexpr double kStep = 0.8;

// Transposed direct form II over one channel; the state carries on.
void run(const Section& s, double& z1, double& z2, std::span<float> x) {
    for (float& sample : x) {
        const double in = sample;
        const double y = s.b0 * in + z1;
        // z1 must take the old z2 before z2 is overwritten.
        z1 = s.b1 * in - s.a1 * y + z2;
        z2 = s.b2 * in - s.a2 * y;
        sample = static_cast<float>(y);
    }
}

bool all_zero(std::span<const float> x) {
    for (const float v : x)
        if (v != 0.0f) return false;
    return true;
}

std::array<Section, kBands> design_all(const std::array<double, kBands>& gains, double rate) {
    std::array<Section, kBands> out;
    for (std::size_t b = 0; b < kBands; ++b) out[b] = Section::create(b, gains[b], rate);
    return out;
}

}  // namespace

// For example, at 44100 a design frequency above 19845 Hz is capped to 19845.
double capped(double f, double rate) { return num::min(f, 0.45 * rate); }

Section Section::create(std::size_t band, double gain_db, double rate) {
    const double f = capped(kDesignHz[band], rate);
    const cookbook::Coeffs c = band == 0           ? cookbook::low_shelf(f, gain_db, rate)
                               : band == kBands - 1 ? cookbook::high_shelf(f, gain_db, rate)
                                                    : cookbook::peak(f, kPeakQ, gain_db, rate);
    return {c.a1, c.a2, c.b0, c.b1, c.b2};
}

double Section::response_db(double f, double rate) const {
    const double w = 2.0 * std::numbers::pi * f / rate;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = std::polar(1.0, -2.0 * w);
    const std::complex<double> num = b0 + b1 * z1 + b2 * z2;
    const std::complex<double> den = 1.0 + a1 * z1 + a2 * z2;
    // Evaluates the biquad at z^-1 = e^(-jw); 10 log10 of the squared-magnitude ratio equals 20
    // log10 |H|.
    return 10.0 * std::log10(std::norm(num) / std::norm(den));
}

double Eq::response_db(double f, double rate) const {
    double sum = 0.0;
    for (const Section& s : sections_) sum += s.response_db(f, rate);
    return sum;
}

std::optional<Eq> Eq::create(std::span<const double> values, double rate) {
    std::array<double, kBands> targets;
    for (std::size_t b = 0; b < kBands; ++b) targets[b] = num::clamp(values[knob_index(kKnobs[b])], -12.0, 12.0);
    return with_gains(targets, rate);
}

std::optional<Eq> Eq::with_gains(const std::array<double, kBands>& targets_db, double rate) {
    bool flat = true;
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
            // For example a target of 6 dB with a cascade response of 4.5 dB raises the gain by
            // 0.8 * 1.5 = 1.2 dB, kept within ±24.
            gains[j] = num::clamp(gains[j] + kStep * (targets_db[j] - response), -24.0, 24.0);
        }
    }

    Eq eq;
    for (std::size_t b = 0; b < kBands; ++b) {
        // Near-zero bands are dropped, so the band index b is what picks each kept section's
        // shape.
        if (std::fabs(gains[b]) > 1e-4) eq.sections_.push_back(Section::create(b, gains[b], rate));
    }
    // One state pair per kept section, every one starting at zero.
    eq.states_.assign(eq.sections_.size(), {});
    return eq;
}

void Eq::process(std::span<float> left, std::span<float> right) {
    const std::array<std::span<float>, 2> channels = {left, right};
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            State& st = states_[i][c];
            // A silent channel with a rested section stays silent: skip it.
            if (st.z1 == 0.0 && st.z2 == 0.0 && all_zero(channels[c])) continue;
            run(sections_[i], st.z1, st.z2, channels[c]);
        }
    }
}

}  // namespace corvalune::eq
