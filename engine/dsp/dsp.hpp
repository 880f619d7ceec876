#pragma once
// Whole-signal convolution for the older whole-song renderer, which convolves
// finished note and song buffers with long responses in one call.
#include <span>
#include <vector>

namespace corvalune::dsp {

// The full linear convolution of signal and response, len(signal) +
// len(response) - 1 samples (empty when either is empty), by overlap-add of
// complex FFT blocks of at least 4096 points. Keeps no shared state: any number
// of calls may run at once.
std::vector<double> fft_convolve(std::span<const double> signal, std::span<const double> response);

}  // namespace corvalune::dsp
