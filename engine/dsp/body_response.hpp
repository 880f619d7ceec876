#pragma once
// The body path seen in the frequency domain: the spectra of the two body
// responses with the low-end send folded in, and their third-octave smoothed
// energies. Built once per engine; answers how much of a partial may feed the
// body without standing out on a single body mode, and how loud a note's first
// moments are through direct path and body together.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace corvalune {

// The send past the body: the complement 1 - H of the biquad H is the part
// that bypasses the body (the engine passes a high-pass, so the low end).
struct SendFilter {
    bool on = false;
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float mix = 0;
    float gain = 0;
};

// One decaying partial as the early-energy measurement sees it.
struct EarlyPartial {
    std::complex<double> amplitude;  // at time 0
    double freq = 0;                 // Hz
    double rate = 0;                 // amplitude decay, 1/s
    float d0 = 0, d1 = 0, d2 = 0;    // direct weights: channel 0 real, channel 1 complex d1 + i d2
    float share = 1;                 // body feed share
};

class BodyResponse {
public:
    static BodyResponse with_send(std::span<const float> channel0, std::span<const float> channel1,
                                  double sample_rate, const SendFilter& send);

    float feed_share(double freq, float d0, float d1, float d2, float limit) const;
    double early_energy(std::span<const EarlyPartial> partials, double seconds) const;

    std::vector<std::complex<float>> channels[2];
    std::vector<std::complex<float>> send;
    std::vector<float> total_energy;
    std::vector<float> body_energy;
    double bin_hz = 0;
};

// Third-octave smoothing of a per-bin value: the mean over at least eight bins
// each side, widening to a third of an octave where that is wider.
std::vector<float> smooth_third_octave(std::span<const double> energy);

}  // namespace corvalune
