#include "engine/dsp/dsp.hpp"

#include <algorithm>
#include <complex>

#include "engine/util/fft.hpp"

namespace corvalune::dsp {

std::vector<double> fft_convolve(std::span<const double> signal, std::span<const double> response) {
    if (signal.empty() || response.empty()) return {};
    const std::size_t m = response.size();
    // The smallest power of two above 2m - 1 leaves a hop of at least m
    // samples; 4096 keeps short responses from paying for many tiny blocks.
    std::size_t n = 4096;
    while (n <= 2 * m - 1) n *= 2;
    const std::size_t hop = n - m + 1;
    const auto& plan = fft::complex(n);

    using cd = std::complex<double>;
    std::vector<cd> spectrum(n);
    for (std::size_t i = 0; i < m; ++i) spectrum[i] = cd(response[i], 0.0);
    plan.forward(spectrum, spectrum);

    std::vector<double> result(signal.size() + m - 1, 0.0);
    std::vector<cd> work(n);
    const double scale = static_cast<double>(n);
    for (std::size_t s = 0; s < signal.size(); s += hop) {
        const std::size_t end = std::min(s + hop, signal.size());
        std::fill(work.begin(), work.end(), cd(0.0, 0.0));
        for (std::size_t i = s; i < end; ++i) work[i - s] = cd(signal[i], 0.0);
        plan.forward(work, work);
        for (std::size_t k = 0; k < n; ++k) {
            const cd a = work[k];
            const cd b = spectrum[k];
            // Written out: std::complex's operator* takes a slow path to
            // handle infinities, which these spectra never hold.
            work[k] = cd(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
        }
        plan.inverse(work, work);
        const std::size_t count = std::min(n, result.size() - s);
        for (std::size_t j = 0; j < count; ++j) result[s + j] += work[j].real() / scale;
    }
    return result;
}

}  // namespace corvalune::dsp
