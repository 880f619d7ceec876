/*
 * Builds body impulse responses as sums of damped sinusoids. body_modes draws a seeded set of
 * modes spread log-uniformly in frequency, modal_ir renders any mode list by summing per-mode
 * oscillators in parallel chunks, and modal_ir_cached keeps renders on disk under a hash of their
 * inputs. body_ir and body_ir_side turn a drawn set into a unit-energy response, the latter
 * shifting phases and levels for a second stereo channel. body_channel_ir mixes the body with
 * soundboard modes into one channel's f32 response.
 */
#include "engine/dsp/modal.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/util/disk_cache.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune::dsp {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kT60 = 6.9078;  // ln(1000): 60 dB of amplitude
// Number of modes each parallel task in modal_ir renders.
constexpr std::size_t kChunk = 32;
constexpr std::size_t kCheckEvery = 512;

std::size_t response_length(double ring, double rate) {
    return num::saturate<std::size_t>(num::max(2.0 * ring, 0.6) * rate);
}

// Scales to a sum of squares of 1 and leaves an all-zero response unchanged.
void normalise(std::vector<double>& v) {
    double energy = 0.0;
    for (const double x : v) energy += x * x;
    if (energy > 0.0) {
        const double scale = std::sqrt(energy);
        for (double& x : v) x /= scale;
    }
}

// Spreads one mode's phase and level by the stereo width: little below 110 Hz,
// the full width from 290 Hz up, so the lowest modes stay nearly coherent.
void decorrelate(Partial& mode, double width, SplitMix64& stream) {
    // A smoothstep from 110 to 290 Hz, so w is 0.35·width at 110 Hz and below. Example: at 200 Hz
    // with width 1, w = 0.675, the phase moves by up to ±0.675π, and the level by a Gaussian with
    // a standard deviation of about 2 dB.
    const double x = num::clamp((mode.freq - 110.0) / 180.0, 0.0, 1.0);
    const double w = width * (0.35 + 0.65 * x * x * (3.0 - 2.0 * x));
    mode.phase += (2.0 * stream.uniform() - 1.0) * std::numbers::pi * w;
    const double g = stream.gaussian();
    mode.amp *= dm::pow(10.0, 3.0 * w * g / 20.0);
}

// Adds one mode into out as a damped complex oscillator, stopping once it has
// fallen 100 dB (checked every 512 samples).
void add_mode(const Partial& m, std::span<double> out, double rate) {
    // Rotating (re, im) by d·e^(iω) each sample adds amp·dⁿ·sin(ωn + phase). With m.rate =
    // ln(1000)/t60, the amplitude is down 60 dB after t60 seconds.
    const double omega = kTwoPi * m.freq / rate;
    const double d = dm::exp(-m.rate / rate);
    const double step_re = d * dm::cos(omega);
    const double step_im = d * dm::sin(omega);
    double re = m.amp * dm::cos(m.phase);
    double im = m.amp * dm::sin(m.phase);
    // 1e-5 of the starting amplitude is 100 dB down. The check runs at n = 0, 512, 1024 and so on,
    // after the update, and once it trips the rest of out gets nothing more from this mode.
    const double floor = m.amp * 1e-5;
    for (std::size_t n = 0; n < out.size(); ++n) {
        out[n] += im;
        const double next_re = re * step_re - im * step_im;
        const double next_im = re * step_im + im * step_re;
        re = next_re;
        im = next_im;
        if (n % kCheckEvery == 0 && std::sqrt(re * re + im * im) < floor) break;
    }
}

std::vector<double> to_doubles(const std::vector<std::uint8_t>& bytes) {
    std::vector<double> v(bytes.size() / 8);
    std::memcpy(v.data(), bytes.data(), v.size() * 8);
    return v;
}

}  // namespace

std::vector<Partial> body_modes(std::size_t count, double size, double ring, double tone, std::uint64_t seed) {
    // size 1 gives 45 Hz and size 0 gives 105 Hz; the 28 Hz floor applies from size ≈ 1.28 up.
    const double fmin = num::max(28.0, 45.0 + 60.0 * (1.0 - size));
    const double span = dm::log(6000.0 / fmin);
    SplitMix64 stream(seed ^ kGolden);
    std::vector<Partial> modes;
    modes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Partial m;
        // Log-uniform between fmin and 6000 Hz.
        m.freq = fmin * dm::pow(6000.0 / fmin, stream.uniform());
        // The decay time falls tenfold across the range: ring times 0.7..1.3 at fmin, and a tenth
        // of that at 6000 Hz.
        const double t60 = (0.7 + 0.6 * stream.uniform()) * ring * dm::pow(0.1, dm::log(m.freq / fmin) / span);
        m.rate = kT60 / t60;
        const double low = 100.0 / m.freq;
        // An f^-0.25 tilt times a random 0.5..1.5, with (1 + (100/f)²)^-tone cutting the lows as
        // tone rises: at 100 Hz, a tone of 1 halves the level.
        m.amp = dm::pow(m.freq / 200.0, -0.25) * (0.5 + stream.uniform()) * dm::pow(1.0 + low * low, -tone);
        m.phase = kTwoPi * stream.uniform();
        m.damp_rate = 0.0;
        modes.push_back(m);
    }
    return modes;
}

std::vector<double> modal_ir(std::span<const Partial> modes, std::size_t len, double rate) {
    std::vector<double> result(len, 0.0);
    if (len == 0 || modes.empty()) return result;
    // Rounded up, so 70 modes make 3 chunks of 32, 32 and 6. Each chunk renders into its own
    // buffer, and the buffers are summed in chunk order, so the result does not depend on thread
    // scheduling.
    const std::size_t chunks = (modes.size() + kChunk - 1) / kChunk;
    std::vector<std::vector<double>> parts(chunks);
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
        auto& buffer = parts[c];
        buffer.assign(len, 0.0);
        const std::size_t end = std::min(modes.size(), (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i) add_mode(modes[i], buffer, rate);
    });
    for (const auto& part : parts) {
        for (std::size_t n = 0; n < len; ++n) result[n] += part[n];
    }
    return result;
}

std::vector<double> modal_ir_cached(std::span<const Partial> modes, std::size_t len, double rate) {
    if (cache::disabled()) return modal_ir(modes, len, rate);
    // The key covers len, rate and each mode's freq, amp, rate and phase, in mode order.
    cache::Fnv1a key;
    key.add_u64(len);
    key.add_f64(rate);
    for (const auto& m : modes) {
        key.add_f64(m.freq);
        key.add_f64(m.amp);
        key.add_f64(m.rate);
        key.add_f64(m.phase);
    }
    const auto dir = cache::folder("corvalune_ir_cache");
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.bin", static_cast<unsigned long long>(key.value()));
    if (dir) {
        // Only a stored file of exactly 8·len bytes is used.
        if (auto bytes = cache::read_exact(*dir / name, 8 * len)) return to_doubles(*bytes);
    }
    auto response = modal_ir(modes, len, rate);
    // Without a cache folder, every call renders again.
    if (dir) {
        // Raw little-endian f64, which is the machine's own layout here.
        const auto* raw = reinterpret_cast<const std::uint8_t*>(response.data());
        cache::publish(*dir / name, std::span(raw, response.size() * 8));
    }
    return response;
}

std::vector<double> body_ir(double rate, std::size_t count, double size, double ring, double tone,
                            std::uint64_t seed) {
    const auto modes = body_modes(count, size, ring, tone, seed);
    auto response = modal_ir(modes, response_length(ring, rate), rate);
    normalise(response);
    return response;
}

std::vector<double> body_ir_side(double rate, std::size_t count, double size, double ring, double tone,
                                 std::uint64_t seed, std::optional<double> width) {
    // An absent, zero, negative or NaN width falls back to body_ir.
    if (!width || !(*width > 0.0)) return body_ir(rate, count, size, ring, tone, seed);
    // Uses the same seed as body_ir, so it perturbs the very modes that the plain channel uses.
    auto modes = body_modes(count, size, ring, tone, seed);
    SplitMix64 stream(seed ^ 0x9E3779B92E947C14ULL);
    for (auto& m : modes) decorrelate(m, *width, stream);
    auto response = modal_ir(modes, response_length(ring, rate), rate);
    normalise(response);
    return response;
}

std::vector<float> body_channel_ir(const BodyInputs& in, int channel) {
    const bool wide = in.width > 0.0;
    // With width, both channels share the body seed, so channel 1 is a decorrelated copy of
    // channel 0's modes. Without it, each channel adds its index to the seed and gets modes of its
    // own.
    const std::uint64_t body_seed = wide ? in.seed ^ 0xB0D1 : in.seed ^ (0xB0D1 + static_cast<std::uint64_t>(channel));
    std::vector<double> sum = channel == 1 && wide
                                  ? body_ir_side(in.rate, in.count, in.size, in.ring, in.tone, body_seed, in.width)
                                  : body_ir(in.rate, in.count, in.size, in.ring, in.tone, body_seed);
    for (double& x : sum) x *= in.body * 0.8;

    if (in.soundboard > 0.0) {
        const std::uint64_t base = wide ? 0x5B0A : 0x5B0A + static_cast<std::uint64_t>(channel);
        SplitMix64 stream(base ^ in.seed ^ kGolden);
        std::vector<Partial> modes;
        modes.reserve(in.board.size());
        for (const auto& b : in.board) {
            Partial m;
            // Frequency jitter of at most ±0.2%.
            m.freq = b.freq * (1.0 + 0.004 * (stream.uniform() - 0.5));
            m.phase = kTwoPi * stream.uniform();
            m.amp = b.level;
            m.rate = kT60 / b.t60;
            modes.push_back(m);
        }
        if (channel == 1 && wide) {
            SplitMix64 spread(in.seed ^ 0x9E3779B92E947C17ULL);
            for (auto& m : modes) decorrelate(m, in.width, spread);
        }
        // The board response is 1.2 s long whatever the ring time, and is rendered through the
        // disk cache.
        auto board = modal_ir_cached(modes, num::saturate<std::size_t>(std::floor(1.2 * in.rate)), in.rate);
        normalise(board);
        // The sum grows with zeros to the longer length, so the board is never cut.
        if (board.size() > sum.size()) sum.resize(board.size(), 0.0);
        for (std::size_t n = 0; n < board.size(); ++n) sum[n] += board[n] * (in.soundboard * 0.55);
    }
    return std::vector<float>(sum.begin(), sum.end());
}

}  // namespace corvalune::dsp
