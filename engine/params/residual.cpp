/*
 * Renders a note's attack residual as noise shaped band by band. The envelope of each of the 24
 * bands is first blended between the two measured keys around the note and between the velocity
 * layers around its velocity. Frames of 512 samples, 128 apart, then get random-phase spectra
 * whose per-band amplitude follows those envelopes at the frame's centre time. Each frame is
 * inverse-transformed, Hann-windowed and overlap-added into the output. Phases come from one
 * shared table of unit phasors, indexed by 12 bits of a SplitMix64 draw seeded from the note's
 * seed; a second stream blends in a decorrelated second channel.
 */
#include "engine/params/residual.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <string>

#include "engine/params/tables.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fft.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune {

namespace {

using tables::Json;

// Frames of 512 samples every 128 overlap four-fold. A real transform of 512 points has 257 bins,
// and the 4096 phasors match the 12 bits taken from each random draw.
constexpr std::size_t kSize = 512;
constexpr std::size_t kHop = 128;
constexpr std::size_t kBins = kSize / 2 + 1;
constexpr std::size_t kPhasors = 4096;
// Both constants are XORed into the same seed, so the two channels' phase streams differ for any
// one seed.
constexpr std::uint64_t kStreamA = 0x9E3779B931177604ULL;
constexpr std::uint64_t kStreamB = 0x9E3779B92E947C16ULL;
// Sample rates at or above this make render return empty channels.
constexpr double kMaxRate = 1e9;

constexpr std::array<std::string_view, 3> kNames{"band_edges_hz", "velocities", "notes"};
constexpr tables::Shape kShape{kNames};

// Band edges and velocities are read as number lists, and notes as key texts with velocity layers
// of four-number envelopes (peak_db, peak_time, fall_fast, fall_slow, in that order). Key texts
// that tables::parse_key rejects are dropped. The stable sort orders notes by key and keeps
// duplicate keys in input order. The size checks throw only after every field has been read.
Residual read(const Json& json) {
    const tables::Fields f(json, kNames);
    Residual r;
    r.band_edges = tables::numbers(f.required("band_edges_hz"));
    r.velocities = tables::numbers(f.required("velocities"));
    auto by_text = tables::layered_notes<Residual::Envelope>(
        f.required("notes"), 4, [](const std::vector<double>& e) { return Residual::Envelope{e[0], e[1], e[2], e[3]}; });
    for (auto& [text, layers] : by_text)
        if (const auto key = tables::parse_key(text)) r.notes.emplace_back(*key, std::move(layers));
    std::stable_sort(r.notes.begin(), r.notes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (r.band_edges.size() != Residual::kBands + 1)
        throw tables::SchemaError("residual table: 25 band edges expected");
    if (r.notes.empty()) throw tables::SchemaError("residual table: no notes");
    return r;
}

// Each field is blended on a straight line, so t = 0 gives lo and t = 1 gives hi. For example,
// peak_db -20 and -10 at t = 0.25 give -17.5.
Residual::Envelope lerp(const Residual::Envelope& lo, const Residual::Envelope& hi, double t) {
    return {lo.peak_db + (hi.peak_db - lo.peak_db) * t, lo.peak_time + (hi.peak_time - lo.peak_time) * t,
            lo.fall_fast + (hi.fall_fast - lo.fall_fast) * t, lo.fall_slow + (hi.fall_slow - lo.fall_slow) * t};
}

// Unit phasors at 4096 angles, indexed by 12 random bits, so no trigonometry
// runs per bin; their magnitudes as computed (within rounding of 1).
struct Phasors {
    std::array<std::complex<double>, kPhasors> value;
    std::array<double, kPhasors> norm;
    Phasors() {
        for (std::size_t i = 0; i < kPhasors; ++i) {
            const double angle = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kPhasors);
            const double re = dm::cos(angle), im = dm::sin(angle);
            value[i] = {re, im};
            norm[i] = std::sqrt(re * re + im * im);
        }
    }
};

// The function-local static is set up once, on the first call, even when threads call together.
const Phasors& phasors() {
    // Never destroyed: a detached worker (a room being built when a host
    // quits) may still use it while the process runs its exit handlers.
    static const Phasors& table = *new Phasors;
    return table;
}

// The inverse transform, looked up once per thread: the plan cache takes a
// process-wide lock, and renders run on every note-building thread at once.
const fft::RealPlan& inverse_plan() {
    thread_local const fft::RealPlan* const plan = &fft::real(kSize);
    return *plan;
}

// Adds the windowed inverse transform of a spectrum into out at offset.
void overlap_add(const std::vector<std::complex<double>>& spectrum, std::span<const double> window,
                 std::vector<double>& frame, std::vector<double>& out, std::size_t offset) {
    // frame is scratch space that each transform overwrites, so only its windowed copy in out
    // carries over between calls.
    inverse_plan().inverse(spectrum, frame);
    for (std::size_t i = 0; i < kSize; ++i) {
        const std::size_t at = offset + i;
        // Samples past the end of out are dropped. At 48 kHz, render's last frame starts at 19584
        // in a 19712-sample buffer, so only its first 128 samples land.
        if (at >= out.size()) break;
        out[at] += frame[i] * window[i];
    }
}

// m is n whenever the buffer holds n + 512 samples. The last fade samples are faded out on a
// straight line before the narrowing to float. At 48 kHz fade is 2400: the last sample is
// multiplied by 0, and sample m - 1 - 1200 by 0.5. A fade of 0 skips the loop.
std::vector<float> finish(std::vector<double>& buffer, std::size_t n, double sample_rate) {
    const std::size_t m = std::min(n, buffer.size());
    const std::size_t fade = num::saturate<std::size_t>(std::floor(0.05 * sample_rate));
    for (std::size_t i = 0; i < std::min(m, fade); ++i)
        buffer[m - 1 - i] *= static_cast<double>(i) / static_cast<double>(fade);
    std::vector<float> out(m);
    for (std::size_t i = 0; i < m; ++i) out[i] = static_cast<float>(buffer[i]);
    return out;
}

// Function form of Residual::parse, as tables::load takes it.
Result<Residual> parse_table(std::string_view text) { return Residual::parse(text); }

}  // namespace

Result<Residual> Residual::parse(std::string_view text) { return tables::parse<Residual>(text, kShape, read); }

std::optional<Residual::Envelope> Residual::env_at(const Layers& layers, std::span<const double> velocities, double v,
                                                   std::size_t band) {
    const auto entry = [&](std::size_t layer) -> std::optional<Envelope> {
        if (layer >= layers.size() || band >= layers[layer].size()) return std::nullopt;
        return layers[layer][band];
    };
    // The code reads i as v's place among velocities. A value of 0 holds layer 0,
    // velocities.size() or more holds the last layer, and anything else falls between velocities[i
    // - 1] and velocities[i]. Empty velocities also give layer 0. entry returns nullopt for a
    // layer or band the table lacks.
    const std::size_t i = tables::position(velocities, v);
    if (velocities.empty() || i == 0) return entry(0);
    if (i >= velocities.size()) return entry(velocities.size() - 1);
    const auto lo = entry(i - 1);
    const auto hi = entry(i);
    if (lo && hi) {
        // (hi - lo) times the distance, then divided by the span: this order,
        // not a precomputed weight, fixes the last bits.
        const double from = v - velocities[i - 1];
        // For velocities 40 and 80 with v = 60, from is 20 and span is 40, which lands each field
        // midway.
        const double span = velocities[i] - velocities[i - 1];
        const auto at = [&](double a, double b) { return a + (b - a) * from / span; };
        return Envelope{at(lo->peak_db, hi->peak_db), at(lo->peak_time, hi->peak_time),
                        at(lo->fall_fast, hi->fall_fast), at(lo->fall_slow, hi->fall_slow)};
    }
    // If one side is missing, the other is used unchanged. If both are missing, the result is
    // nullopt and render leaves that band silent.
    return lo ? lo : hi;
}

Residual::Rendered Residual::render(std::uint8_t key, double velocity, double note_level, double low_gain,
                                    double high_gain, double sample_rate, std::uint64_t seed,
                                    double stereo_spread) const {
    // 1. The envelope of each band, between the two measured keys around key.
    const std::size_t j = tables::position(notes.size(), [&](std::size_t i) { return key >= notes[i].first; });
    std::size_t lower = 0, upper = 0;
    double t = 0;
    if (j == 0) {
        lower = upper = 0;
    } else if (j >= notes.size()) {
        lower = upper = notes.size() - 1;
    } else {
        lower = j - 1;
        upper = j;
        t = static_cast<double>(key - notes[lower].first) / static_cast<double>(notes[upper].first - notes[lower].first);
    }
    // env[b] stays empty only when both keys lack band b at this velocity.
    std::array<std::optional<Envelope>, kBands> env;
    for (std::size_t b = 0; b < kBands; ++b) {
        const auto lo = env_at(notes[lower].second, velocities, velocity, b);
        const auto hi = env_at(notes[upper].second, velocities, velocity, b);
        if (lo && hi)
            env[b] = lerp(*lo, *hi, t);
        else
            env[b] = lo ? lo : hi;
    }

    // 2. Buffers: 0.4 s plus room for the last frames' tails. A rate that is
    // not a positive number leaves n = 0 and so empty lists; one beyond any
    // real audio rate would only overflow the buffer sizes: empty lists too.
    if (!(sample_rate > 0) || !(sample_rate < kMaxRate)) return {};
    // At 48 kHz, n is 19200.
    const std::size_t n = num::saturate<std::size_t>(std::floor(0.4 * sample_rate));
    const bool stereo = stereo_spread > 0;
    // The 512 extra samples take the tails of frames that start near n; finish cuts both buffers
    // back to n.
    std::vector<double> first(n + kSize, 0.0);
    std::vector<double> second(stereo ? n + kSize : 0, 0.0);

    // 3. Bins to bands.
    constexpr std::size_t kNone = kBands;
    std::array<std::size_t, kBins> band_of{};
    std::array<std::size_t, kBands> count{};
    std::array<double, kBins> weight{};
    for (std::size_t k = 0; k < kBins; ++k) {
        // At 48 kHz the bins are 93.75 Hz apart and bin 256 sits at 24000 Hz. Bin 0 never gets a
        // band. Every other bin goes to the first band whose half-open range [edge b, edge b+1)
        // holds its frequency.
        const double f = static_cast<double>(k) * sample_rate / static_cast<double>(kSize);
        band_of[k] = kNone;
        if (k >= 1) {
            for (std::size_t b = 0; b < kBands; ++b) {
                if (band_edges[b] <= f && f < band_edges[b + 1]) {
                    band_of[k] = b;
                    ++count[b];
                    break;
                }
            }
        }
        // 4. Decorrelation: 35 % below 110 Hz, full above 290 Hz, a smoothstep between.
        const double x = num::clamp((f - 110.0) / 180.0, 0.0, 1.0);
        // For example, f = 200 Hz gives x = 0.5 and a smoothstep of 0.5, so the weight is 0.675
        // times stereo_spread.
        weight[k] = stereo_spread * (0.35 + 0.65 * (x * x) * (3.0 - 2.0 * x));
    }

    // 5. Hann synthesis window.
    std::array<double, kSize> hann{};
    // This is the periodic form (divisor 512). Its copies at a 128-sample hop sum to a constant 2.
    for (std::size_t i = 0; i < kSize; ++i)
        hann[i] = 0.5 - 0.5 * dm::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kSize));

    // 6. The two phase streams.
    SplitMix64 stream_a(seed ^ kStreamA);
    SplitMix64 stream_b(seed ^ kStreamB);
    const Phasors& ph = phasors();

    std::vector<std::complex<double>> spectrum_a(kBins), spectrum_b(kBins);
    std::vector<double> frame(kSize);
    std::array<double, kBands> amplitude{};
    std::array<bool, kBands> active{};
    const double level_sq = note_level * note_level;

    // 7. Frames.
    const std::size_t frames = n / kHop + 4;
    for (std::size_t fj = 0; fj < frames; ++fj) {
        // tau is the frame's centre: its start plus 256 samples. Frame 0 at 48 kHz gives about
        // 0.0053 s.
        const double tau =
            static_cast<double>(kHop * fj) / sample_rate + static_cast<double>(kSize / 2) / sample_rate;
        bool any = false;
        for (std::size_t b = 0; b < kBands; ++b) {
            active[b] = false;
            if (!env[b]) continue;
            const Envelope& e = *env[b];
            double level = 0;
            // The level rises on a straight line from peak_db - 30 at time 0 to the peak, falls at
            // fall_fast for 0.1 s, then at fall_slow. The pieces meet at both joins. For example,
            // peak -20 dB at 0.01 s with fall_fast -100 and fall_slow -20 gives, at tau = 0.2, -20
            // - 10 - 1.8 = -31.8 dB.
            if (tau < e.peak_time)
                level = e.peak_db - 30.0 * (1.0 - tau / num::max(e.peak_time, 0.0001));
            else if (tau < e.peak_time + 0.1)
                level = e.peak_db + e.fall_fast * (tau - e.peak_time);
            else
                level = e.peak_db + 0.1 * e.fall_fast + e.fall_slow * (tau - e.peak_time - 0.1);
            // The band's geometric centre picks the gain. Edges 400 and 600 Hz give about 489.9,
            // so low_gain applies.
            const double g = std::sqrt(band_edges[b] * band_edges[b + 1]) < 500.0 ? low_gain : high_gain;
            // Bands below -100 dB, with no gain, or with no bins at this rate are left inactive
            // for this frame.
            if (level > -100.0 && g > 0 && count[b] > 0) {
                active[b] = true;
                any = true;
                // The literal form; its simplification differs in the last bits.
                amplitude[b] = std::sqrt(dm::pow(10.0, level / 10.0) / 3.0 * level_sq * (g * g) /
                                         (2.0 * static_cast<double>(count[b]) * 1.5));
            }
        }
        // A frame with no active band adds nothing and draws no random numbers.
        if (!any) continue;

        for (std::size_t k = 0; k < kBins; ++k) {
            const std::size_t b = band_of[k];
            if (b == kNone || !active[b]) {
                spectrum_a[k] = 0.0;
                spectrum_b[k] = 0.0;
                continue;
            }
            const double amp = amplitude[b];
            // The top 12 bits of each draw index the 4096 phasors. Draws happen only for bins of
            // active bands, so later phases depend on which bands were active earlier.
            const std::size_t i = static_cast<std::size_t>(stream_a.next() >> 52);
            spectrum_a[k] = {amp * ph.value[i].real(), amp * ph.value[i].imag()};
            if (stereo) {
                const std::size_t i2 = static_cast<std::size_t>(stream_b.next() >> 52);
                const double w = weight[k];
                double re = 0, im = 0, norm = 0;
                // At full weight the second channel takes its own phasor and its stored norm.
                // Otherwise the two phasors are blended and scaled back to unit magnitude. d keeps
                // a blend that nearly cancels, such as opposite phasors at w = 0.5, from dividing
                // by zero.
                if (w == 1.0) {
                    re = ph.value[i2].real();
                    im = ph.value[i2].imag();
                    norm = ph.norm[i2];
                } else {
                    re = w * ph.value[i2].real() + (1.0 - w) * ph.value[i].real();
                    im = w * ph.value[i2].imag() + (1.0 - w) * ph.value[i].imag();
                    norm = std::sqrt(re * re + im * im);
                }
                const double d = num::max(norm, 1e-9);
                spectrum_b[k] = {amp * re / d, amp * im / d};
            } else {
                spectrum_b[k] = 0.0;
            }
        }
        // The DC and Nyquist bins of a real signal's spectrum are real, so their imaginary parts
        // are cleared before the inverse transform.
        spectrum_a[0].imag(0.0);
        spectrum_a[kBins - 1].imag(0.0);
        spectrum_b[0].imag(0.0);
        spectrum_b[kBins - 1].imag(0.0);

        const std::size_t offset = kHop * fj;
        if (stereo) overlap_add(spectrum_b, hann, frame, second, offset);
        overlap_add(spectrum_a, hann, frame, first, offset);
    }

    // 8. Keep n samples, fade the last 50 ms, convert.
    Rendered out;
    out.first = finish(first, n, sample_rate);
    if (stereo) out.second = finish(second, n, sample_rate);
    return out;
}

// The table is loaded on the first call, and every later call returns the same pointer.
const Residual* Residual::c5() {
    static const Residual* const table = tables::load<Residual>(nullptr, tables::Embedded::residual, parse_table);
    return table;
}

}  // namespace corvalune
