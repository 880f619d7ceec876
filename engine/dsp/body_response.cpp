/*
 * Turns a measured two-channel response into spectra and smoothed energies, then answers two
 * questions about partials from them. with_send zero-pads each channel to a transform size, takes
 * its real FFT, and, when the send filter is on, replaces the filter's sent share of each bin with
 * a flat gain. It stores the send spectrum, both channel spectra and third-octave-smoothed total
 * and body energies. feed_share and early_energy read these at a partial's frequency through
 * locate and read, which interpolate linearly between neighbouring bins. They mix the response
 * into direct signals weighted by d0, d1 and d2.
 */
#include "engine/dsp/body_response.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "engine/util/dmath.hpp"
#include "engine/util/fft.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune {
namespace {

using cf = std::complex<float>;
using cd = std::complex<double>;

constexpr std::size_t kMinSize = 65536;
constexpr double kThirdOctave = 1.2599210498948732;

// Returns the smallest power-of-two multiple of 65536 that is at least `longest`. A response of
// 70000 samples gives 131072; an empty one gives 65536.
std::size_t transform_size(std::size_t longest) {
    std::size_t n = kMinSize;
    while (n < longest) n *= 2;
    return n;
}

// Sent share S(k) = mix (1 - H(k)) of the send biquad at bin k, in single
// precision.
cf sent_share(const SendFilter& f, std::size_t k, std::size_t n) {
    // z1 is e^{iθ} with θ = -2πk/n, and z2 is its square by the double-angle formulas. H is
    // therefore the biquad's response at k·rate/n Hz.
    const float theta = -2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / static_cast<float>(n);
    const float s = dm::sin(theta);
    const float c = dm::cos(theta);
    const cf z1(c, s);
    const cf z2(c * c - s * s, 2.0f * s * c);
    const cf num = cf(f.b0) + f.b1 * z1 + f.b2 * z2;
    const cf den = cf(1.0f) + f.a1 * z1 + f.a2 * z2;
    const cf h = num / den;
    return f.mix * (cf(1.0f) - h);
}

struct Reading {
    std::size_t i;
    float t;
};

// Position of a frequency in the bin lists; none when outside the response.
bool locate(double freq, double bin_hz, std::size_t bins, Reading& at) {
    // Worked example: with n = 65536 at 48000 Hz, bin_hz is about 0.7324. A frequency of 1000 Hz
    // gives p ≈ 1365.33, so the reading is i = 1365 and t ≈ 0.33.
    const double p = freq / bin_hz;
    const double whole = p > 0 ? std::floor(p) : 0.0;
    // NaN and anything past the last pair of bins is outside.
    if (!(whole + 1 < static_cast<double>(bins))) return false;
    at.i = static_cast<std::size_t>(whole);
    at.t = static_cast<float>(p - whole);
    return true;
}

// Interpolates the real and imaginary parts separately between bins i and i+1. locate's bounds
// check guarantees that i+1 is in range.
cf read(const std::vector<cf>& v, const Reading& at) {
    const float u = 1.0f - at.t;
    return cf(v[at.i].real() * u + v[at.i + 1].real() * at.t, v[at.i].imag() * u + v[at.i + 1].imag() * at.t);
}

float read(const std::vector<float>& v, const Reading& at) {
    return v[at.i] * (1.0f - at.t) + v[at.i + 1] * at.t;
}

}  // namespace

// For each bin d, averages the energy from min(d-8, d/2^(1/3)) to max(d+8, d·2^(1/3)), capped at
// the last bin. At d = 100 that is bins 79 through 125, a mean over 47 bins. At d = 3 it is bins 0
// through 11. The window is therefore never narrower than about ±8 bins.
std::vector<float> smooth_third_octave(std::span<const double> energy) {
    const std::size_t n = energy.size();
    std::vector<double> prefix(n + 1, 0.0);
    // Prefix sums let each window's mean cost a single subtraction, whatever its width.
    for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + energy[k];
    std::vector<float> out(n);
    for (std::size_t d = 0; d < n; ++d) {
        const std::size_t below = d >= 8 ? d - 8 : 0;
        const auto third_down = static_cast<std::size_t>(std::floor(static_cast<double>(d) / kThirdOctave));
        const auto third_up = static_cast<std::size_t>(std::floor(static_cast<double>(d) * kThirdOctave));
        const std::size_t lo = std::min(below, third_down);
        const std::size_t hi = std::min(std::max(d + 8, third_up) + 1, n);
        out[d] = static_cast<float>((prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo));
    }
    return out;
}

BodyResponse BodyResponse::with_send(std::span<const float> channel0, std::span<const float> channel1,
                                     double sample_rate, const SendFilter& filter) {
    const std::size_t n = transform_size(std::max(channel0.size(), channel1.size()));
    const std::size_t bins = n / 2 + 1;
    BodyResponse r;
    // Bin spacing in Hz: 48000 / 65536 ≈ 0.732.
    r.bin_hz = sample_rate / static_cast<double>(n);

    std::vector<cf> shares(bins, cf(0.0f));
    r.send.assign(bins, cf(0.0f));
    if (filter.on) {
        for (std::size_t k = 0; k < bins; ++k) {
            shares[k] = sent_share(filter, k, n);
            r.send[k] = filter.gain * shares[k];
        }
    }

    // A real transform gives exactly the bins 0..n/2 of the complex transform
    // of the zero-padded response.
    const auto& plan = fft::real_f(n);
    std::vector<float> padded(n);
    const std::span<const float> inputs[2] = {channel0, channel1};
    for (int c = 0; c < 2; ++c) {
        std::fill(padded.begin(), padded.end(), 0.0f);
        std::copy(inputs[c].begin(), inputs[c].end(), padded.begin());
        auto& x = r.channels[c];
        x.assign(bins, cf(0.0f));
        plan.forward(padded, x);
        if (filter.on) {
            for (std::size_t k = 0; k < bins; ++k) {
                // Each bin keeps the measured spectrum for the share that is not sent, and takes
                // the constant gain for the sent share: x(1-S) + gain·S.
                x[k] = x[k] * (cf(1.0f) - shares[k]) + filter.gain * shares[k];
            }
        }
    }

    std::vector<double> total(bins), body(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        const cf x0 = r.channels[0][k];
        const cf x1 = r.channels[1][k];
        // total is the mean power of the two channels. body is the mean power left after the send
        // spectrum is taken from each channel.
        total[k] = 0.5 * (static_cast<double>(std::norm(x0)) + static_cast<double>(std::norm(x1)));
        body[k] = 0.5 * (static_cast<double>(std::norm(x0 - r.send[k])) +
                         static_cast<double>(std::norm(x1 - r.send[k])));
    }
    r.total_energy = smooth_third_octave(total);
    r.body_energy = smooth_third_octave(body);
    return r;
}

float BodyResponse::feed_share(double freq, float d0, float d1, float d2, float limit) const {
    Reading at{};
    if (!locate(freq, bin_hz, send.size(), at)) return 1.0f;
    const cf c = read(send, at);
    const cf x0 = read(channels[0], at);
    const cf x1 = read(channels[1], at);
    const float b = read(body_energy, at);
    // w = (d0 + d1 + i·d2)/4 scales the response added to both direct signals. Direct0 and direct1
    // also include the send part at full weight.
    const cf w = cf(d0 + d1, d2) / 4.0f;
    const cf direct0 = cf(d0) + w * c;
    const cf direct1 = cf(d1, d2) + w * c;
    const cf body0 = w * (x0 - c);
    const cf body1 = w * (x1 - c);
    // The denominator uses the smoothed body energy, so ratio(g) compares this bin's level at
    // share g with a smoothed level. A zero or NaN denominator gives share 1.
    const float den = b * std::norm(w) + 0.5f * (std::norm(direct0) + std::norm(direct1));
    if (!(den > 0.0f)) return 1.0f;

    const auto ratio = [&](float g) {
        return std::sqrt(0.5f * (std::norm(direct0 + g * body0) + std::norm(direct1 + g * body1)) / den);
    };
    const auto in_range = [&](float r) { return 1.0f / limit <= r && r <= limit; };

    // Share 1 is kept whenever its ratio lies within [1/limit, limit]. For example, limit 2
    // accepts ratios from 0.5 to 2.
    if (in_range(ratio(1.0f))) return 1.0f;
    // Scans down in steps of 1/32 for the largest in-range step. Twelve bisections between that
    // step and the out-of-range step above it then narrow the edge to 1/(32·4096) ≈ 7.6e-6.
    for (int s = 31; s >= 0; --s) {
        const float g = static_cast<float>(s) / 32.0f;
        if (!in_range(ratio(g))) continue;
        float ok = g;
        float bad = static_cast<float>(s + 1) / 32.0f;
        for (int step = 0; step < 12; ++step) {
            const float mid = (ok + bad) / 2.0f;
            if (in_range(ratio(mid))) {
                ok = mid;
            } else {
                bad = mid;
            }
        }
        return ok;
    }
    // Nothing in range: the share whose ratio comes nearest, larger on ties.
    float best = 1.0f;
    float best_distance = 0.0f;
    bool found = false;
    for (int s = 31; s >= 0; --s) {
        const float g = static_cast<float>(s) / 32.0f;
        const float distance = std::fabs(dm::log(ratio(g)));
        if (!std::isfinite(distance)) continue;
        if (!found || distance < best_distance) {
            best = g;
            best_distance = distance;
            found = true;
        }
    }
    return found ? best : 1.0f;
}

// Each partial is heard as its direct signal plus the weighted response at its share, decaying at
// its rate. The energy over `seconds` is the double sum of z_i·conj(z_j) times the integral of
// e^{st}. Partials outside the response keep only their direct part.
double BodyResponse::early_energy(std::span<const EarlyPartial> partials, double seconds) const {
    if (partials.empty()) return 0.0;
    struct Heard {
        double freq;
        double rate;
        cd z0;
        cd z1;
    };
    std::vector<Heard> heard;
    heard.reserve(partials.size());
    for (const auto& p : partials) {
        cf y0(p.d0);
        cf y1(p.d1, p.d2);
        Reading at{};
        if (locate(p.freq, bin_hz, send.size(), at)) {
            const cf c = read(send, at);
            const cf x[2] = {read(channels[0], at), read(channels[1], at)};
            cf h[2];
            // Share 1 uses the channel response as measured. Other shares move from the send
            // spectrum c toward the response: c + share·(x - c).
            for (int ch = 0; ch < 2; ++ch) h[ch] = p.share == 1.0f ? x[ch] : c + p.share * (x[ch] - c);
            const cf w = cf(p.d0 + p.d1, p.d2) / 4.0f;
            y0 = cf(p.d0) + w * h[0];
            y1 = cf(p.d1, p.d2) + w * h[1];
        }
        heard.push_back({p.freq, p.rate, p.amplitude * cd(y0), p.amplitude * cd(y1)});
    }
    // Sorting by frequency lets the inner loop stop at the first partner more than 40 Hz above;
    // pairs further apart add nothing to the sum.
    std::stable_sort(heard.begin(), heard.end(), [](const Heard& a, const Heard& b) { return a.freq < b.freq; });

    double sum = 0.0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        for (std::size_t j = i; j < heard.size(); ++j) {
            if (heard[j].freq - heard[i].freq > 40.0) break;
            const cd s(-(heard[i].rate + heard[j].rate), 2.0 * std::numbers::pi * (heard[i].freq - heard[j].freq));
            // The integral from 0 to T of e^{st} is (e^{sT} - 1)/s. When |s|·T is below 1e-9 this
            // tends to T, which is used directly instead of dividing by a near-zero s.
            const cd integral = dm::abs(s) * seconds < 1e-9 ? cd(seconds) : (dm::exp(s * seconds) - 1.0) / s;
            const double term =
                ((heard[i].z0 * std::conj(heard[j].z0) + heard[i].z1 * std::conj(heard[j].z1)) * integral).real();
            // The pairs (i, j) and (j, i) are conjugates with equal real parts, so each
            // off-diagonal pair is counted twice.
            sum += i == j ? term : 2.0 * term;
        }
    }
    // Halving averages the two channels. The floor at zero stops rounding from giving a negative
    // energy.
    return 0.5 * num::max(sum, 0.0);
}

}  // namespace corvalune
