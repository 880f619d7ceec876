/*
 * Builds the reverb's impulse responses. ReverbSpec turns the knob values into settings and
 * renders one channel of the plain generator, while the reverb namespace models a room: geometry
 * derives a box, reflection factors and source and microphone positions from a room row;
 * early_pass renders image-source reflections for each source and microphone pair; band_noise
 * supplies the late tail in octave bands; modelled_room levels, mixes and normalises the four
 * responses. build chooses between the two generators, and irs puts it behind a process-wide cache
 * guarded by a mutex. Parallel noise jobs are seeded by jumping ahead in one stream, so
 * band_noise_draws must count exactly the draws band_noise makes.
 */
#include "engine/dsp/reverb.hpp"

#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <mutex>
#include <numbers>

#include "engine/dsp/cookbook.hpp"
#include "engine/params/params.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/fft.hpp"
#include "engine/util/number_text.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune {

namespace dsp {

std::optional<ReverbSpec> ReverbSpec::from_params(std::span<const double> values) {
    const auto read = [&](std::string_view name) { return values[knob_index(name)]; };
    const double amount = read("reverb_amount");
    // The negated test also turns a NaN amount into "off", not only zero and negatives.
    if (!(amount > 0.0)) return std::nullopt;
    ReverbSpec spec;
    spec.amount = amount;
    spec.decay = read("reverb_decay");
    spec.size = read("reverb_size");
    // The knob is in milliseconds and the spec holds seconds.
    spec.predelay = read("reverb_predelay") / 1000.0;
    spec.brightness = read("reverb_brightness");
    // A fractional character knob is rounded to the nearest row index rather than truncated.
    spec.character = num::round_saturate<unsigned>(read("reverb_character"));
    return spec;
}

std::string ReverbSpec::text() const {
    return "ReverbSpec { amount: " + num::format_repr(amount) + ", decay: " + num::format_repr(decay) +
           ", size: " + num::format_repr(size) + ", predelay: " + num::format_repr(predelay) +
           ", brightness: " + num::format_repr(brightness) + ", character: " + std::to_string(character) + " }";
}

std::vector<double> ReverbSpec::ir(double rate, std::uint64_t seed) const {
    // The seed is XORed with kGolden so the plain generator's stream differs from other users of
    // the same seed.
    SplitMix64 rng(seed ^ kGolden);
    const double early = 0.076 * size + 0.014;
    // Worked case: decay 2 s, predelay 0.02 s, size 0.5 gives early = 0.052 s, so 2.272 s at 48
    // kHz is 109056 samples plus one. The 6 s cap bounds memory for long decays.
    const std::size_t len = num::saturate<std::size_t>(num::min(1.1 * decay + predelay + early, 6.0) * rate) + 1;
    std::vector<double> out(len, 0.0);

    // Early taps, crowding towards the end of the early window, falling off
    // with the square root of their time.
    const std::size_t taps = num::saturate<std::size_t>(16.0 * size) + 8;
    // Taps begin 2 ms after the predelay; p is a quarter of the way into the early window, and
    // taps before p keep full level.
    const double r = 0.002 + predelay;
    const double p = 0.25 * early + r;
    for (std::size_t i = 0; i < taps; ++i) {
        const double u = rng.uniform();
        // Each tap sits in its own slot i, jittered by u within the slot, so taps never bunch into
        // one slot. The 1.2 power then bends the slots over the window.
        const double t = dm::pow((u + static_cast<double>(i)) / static_cast<double>(taps), 1.2) * early + r;
        const std::size_t at = num::saturate<std::size_t>(t * rate);
        // A tap past the end draws no sign, so the stream advances by one draw instead of two;
        // later draws depend on this.
        if (at >= len) continue;
        const double v = rng.uniform();
        // Level is 0.7 up to time p, then falls as sqrt(p / t).
        const double level = 0.7 * num::min(std::sqrt(p / t), 1.0);
        out[at] += v < 0.5 ? -level : level;
    }

    // Tail: decaying white noise through a one-pole low-pass whose corner
    // glides down, so the tail darkens as it dies.
    const std::size_t w = num::saturate<std::size_t>((predelay + 0.35 * early) * rate);
    if (w < len) {
        // The corner glides from c + f (12000 brightness + 4000 Hz) down to c (4000 brightness +
        // 1200 Hz), with a time constant of 0.4 decay.
        const double c = 4000.0 * brightness + 1200.0;
        const double f = 12000.0 * brightness + 4000.0 - c;
        const double b = 0.4 * decay;
        // Amplitude falls by 6.9078 nepers, 60 dB, over decay seconds. Decay is floored at 50 ms
        // so a zero decay cannot divide by zero.
        const double d = -6.9078 / (num::max(decay, 0.05) * rate);
        // Linear fade-in length: (0.02 size + 0.01) s.
        const double ramp = (0.02 * size + 0.01) * rate;
        double y = 0.0;
        for (std::size_t j = 0; w + j < len; ++j) {
            const double jd = static_cast<double>(j);
            const double fc = dm::exp(-jd / (rate * b)) * f + c;
            const double m = dm::exp(-2.0 * std::numbers::pi * fc / rate);
            const double n = 2.0 * rng.uniform() - 1.0;
            // One-pole low-pass: m = exp(-2 pi fc / rate) is recomputed per sample because fc
            // moves, and the decay envelope is applied to the noise before filtering.
            y = y * m + (1.0 - m) * dm::exp(d * jd) * n;
            out[w + j] += num::min(jd / ramp, 1.0) * y * 0.3;
        }
    }

    double energy = 0.0;
    for (const double x : out) energy += x * x;
    // An all-zero response is returned as is rather than divided by zero.
    if (energy > 0.0) {
        const double norm = std::sqrt(energy);
        for (double& x : out) x /= norm;
    }
    return out;
}

}  // namespace dsp

namespace reverb {
namespace {

// Per-band air absorption, added to each band's reciprocal reverberation time in band_rt.
constexpr std::array<double, kBandCount> kAir = {
    0.0004971014492753624, 0.002485507246376812, 0.007456521739130434, 0.014913043478260867, 0.026594927536231883,
    0.056421014492753614,  0.16826884057971012,  0.5965217391304347,   1.715};

// Target correlation between the two microphones' late noise per band, high in the bass and small
// above; plates use the lower set.
constexpr std::array<double, kBandCount> kCoherence = {0.95, 0.85, 0.6, 0.35, 0.15, 0.08, 0.05, 0.05, 0.05};
constexpr std::array<double, kBandCount> kPlateCoherence = {0.6, 0.45, 0.3, 0.2, 0.1, 0.05, 0.05, 0.05, 0.05};

constexpr double kSpeedOfSound = 343.0;
constexpr double kLn1000 = 6.9078;  // 60 dB of amplitude decay

constexpr std::uint64_t kEarlySalt = 0x9e3779b99beb7c15ULL;
constexpr std::array<std::uint64_t, 2> kLateSalt = {0x9e3779b9055b7c15ULL, 0x9e3779b9055b6c15ULL};
constexpr std::uint64_t kPairLeftSalt = 0x200411;
constexpr std::uint64_t kPairRightSalt = 0x200422;

// Microphone axes in the horizontal plane: facing back towards the sources,
// 60 degrees outward.
constexpr std::array<Vec3, 2> kMicAxis = {Vec3{-0.5000000000000001, -0.8660254037844386, 0.0},
                                          Vec3{-0.5000000000000001, 0.8660254037844386, 0.0}};

// Seconds times rate become sample counts through here, truncated towards zero.
std::size_t trunc_size(double x) { return num::saturate<std::size_t>(x); }

// Transform size for n samples: the next power of two, at least 1024. For example n = 3000 gives
// 4096 and n = 0 gives 1024.
std::size_t noise_size(std::size_t n) { return std::max<std::size_t>(std::bit_ceil(std::max<std::size_t>(n, 1)), 1024); }

// The weight of bin j of an N-point spectrum in octave band k.
double band_weight(std::size_t j, std::size_t big_n, double rate, std::size_t k) {
    // Triangular weights one octave wide on a log2 axis from 63 Hz, so neighbouring bands sum to
    // one between their centres. Example at 48 kHz, N = 65536: a bin at 500 Hz sits at octave
    // 2.989, weight 0.989 in band 3 and 0.011 in band 2. Frequencies below 63 Hz clamp to octave 0
    // and stay fully in band 0.
    const double f = static_cast<double>(j) * rate / static_cast<double>(big_n);
    const double o = num::clamp(dm::log2(f / 63.0), 0.0, 8.0);
    return num::max(0.0, 1.0 - std::fabs(o - static_cast<double>(k)));
}

// Result of one early pass; the energy and first delay feed modelled_room's levelling and tail
// onset.
struct EarlyPass {
    std::vector<double> buffer;
    double energy = 0;  // sum of the squared image gains
    double first = std::numeric_limits<double>::infinity();  // smallest delay used, s
};

// Early reflections of one source at one microphone: an image-source model of
// the box up to third order, each image a smeared specular tap followed by a
// short diffuse burst.
EarlyPass early_pass(const Geometry& g, const RoomRow& row, const dsp::ReverbSpec& spec, double rate,
                     std::uint64_t seed, int src, int mic) {
    // A plate has no reflecting box: it gets a one-sample silent buffer, zero energy and an
    // infinite first delay, which leaves the minimum over passes unchanged.
    EarlyPass pass;
    if (g.plate) {
        pass.buffer.assign(1, 0.0);
        return pass;
    }
    // Room for the whole early window after the predelay, plus 30 ms for the Gaussian tails and
    // diffuse bursts.
    const std::size_t len = trunc_size((g.t_early + spec.predelay + 0.03) * rate) + 2;
    pass.buffer.assign(len, 0.0);
    const auto slen = static_cast<std::int64_t>(len);
    // Writes outside the buffer are dropped, so kernels and bursts near either end are clipped
    // rather than wrapped.
    const auto add = [&](std::int64_t at, double v) {
        if (at >= 0 && at < slen) pass.buffer[static_cast<std::size_t>(at)] += v;
    };

    // Each of the four passes gets its own stream, so they can run in parallel and still be
    // reproducible.
    SplitMix64 rng(seed ^ kEarlySalt ^ static_cast<std::uint64_t>(256 * src + mic));
    const Vec3 s = g.source[src];
    const Vec3 m = g.mic[mic];
    const Vec3 axis = kMicAxis[mic];
    const double bright = num::clamp(spec.brightness, 0.0, 1.0);
    const double a = g.colour;
    // Amplitude left for the specular tap; with the diffuse burst's share (scatter) the image's
    // energy is split rather than duplicated.
    const double specular = std::sqrt(1.0 - row.scatter);

    for (int ix = -2; ix <= 2; ++ix) {
        for (int iy = -2; iy <= 2; ++iy) {
            for (int iz = -1; iz <= 1; ++iz) {
                for (int px = 0; px <= 1; ++px) {
                    for (int py = 0; py <= 1; ++py) {
                        for (int pz = 0; pz <= 1; ++pz) {
                            // Wall reflections count x and y crossings, and ceiling crossings as
                            // well through abs(iz); hf counts floor crossings alone.
                            const int hw = std::abs(ix) + std::abs(ix - px) + std::abs(iy) + std::abs(iy - py) +
                                           std::abs(iz);
                            const int hf = std::abs(iz - pz);
                            const int h = hw + hf;
                            // h == 0 is the source itself, the direct path, which is not added
                            // here; only first to third order images pass.
                            if (h < 1 || h > 3) continue;
                            if (g.open_air && iz != 0) continue;  // no ceiling
                            // px mirrors the coordinate and ix shifts it by whole room-length
                            // pairs, the standard image lattice of a box with one corner at the
                            // origin.
                            const double x = (1 - 2 * px) * s.x + 2.0 * ix * g.lx;
                            const double y = (1 - 2 * py) * s.y + 2.0 * iy * g.ly;
                            const double z = (1 - 2 * pz) * s.z + 2.0 * iz * g.lz;
                            const Vec3 v{x - m.x, y - m.y, z - m.z};
                            const double r = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
                            // Delay is measured after the direct sound, floored at 0.4 ms so an
                            // image never lands on the direct path.
                            const double tau = num::max((r - g.distance) / kSpeedOfSound, 0.0004);
                            if (tau > g.t_early) continue;

                            const double cos_theta = (axis.x * v.x + axis.y * v.y + axis.z * v.z) / r;
                            // Wall and floor reflection factors per crossing, 1/r spreading
                            // relative to the direct distance, and a cardioid pickup. An image on
                            // the microphone's axis at twice the direct distance after one wall
                            // bounce gets r_wall times 0.5.
                            const double gain = dm::pow(g.r_wall, hw) * dm::pow(g.r_floor, hf) *
                                                (g.distance / r) * (0.5 + 0.5 * cos_theta);
                            pass.energy += gain * gain;
                            pass.first = num::min(pass.first, tau);

                            const double pos = (tau + spec.predelay) * rate;
                            const auto centre = static_cast<std::int64_t>(std::round(pos));
                            // Smear width grows with reflection order and narrows with brightness.
                            // Example: h = 1, brightness 1, 48 kHz gives sigma 1.2 samples and
                            // reach 5, so 13 taps from -6 to 6.
                            const double sigma = (3e-5 * h + 2e-5) * (1.5 - bright) * rate;
                            const auto reach = static_cast<std::int64_t>(std::ceil(4.0 * sigma));
                            double total = 0.0;
                            for (std::int64_t j = -reach - 1; j <= reach + 1; ++j) {
                                const double e = static_cast<double>(centre + j) - pos;
                                total += dm::exp(-0.5 * e * e / (sigma * sigma));
                            }
                            // The kernel is normalised to sum to one, so the tap's total area is
                            // specular times gain whatever the fractional position.
                            const double norm = num::max(total, 1e-12);
                            for (std::int64_t j = -reach - 1; j <= reach + 1; ++j) {
                                const double e = static_cast<double>(centre + j) - pos;
                                const double w = dm::exp(-0.5 * e * e / (sigma * sigma));
                                add(centre + j, w / norm * specular * gain);
                            }

                            if (row.scatter > 0.0) {
                                // Burst time constant in samples, longer for higher orders and
                                // bigger rooms. Example: h = 1, size 0.5, 48 kHz gives 184.8
                                // samples and 924 burst samples.
                                const double tc = (0.002 * h + 0.0015) * (0.6 + spec.size) * rate;
                                const std::size_t count = trunc_size(5.0 * tc);
                                double eb = 0.0;
                                for (std::size_t i = 0; i < count; ++i) {
                                    eb += dm::exp(-2.0 * static_cast<double>(i) / tc);
                                }
                                eb = num::max(eb, 1e-12);
                                // eb is the energy of the burst envelope; dividing by it and by (1
                                // - a) squared scales the burst with the scatter fraction,
                                // whatever its length and colour.
                                const double level = std::sqrt(row.scatter / (eb * ((1.0 - a) * (1.0 - a))));
                                double lp = 0.0;
                                for (std::size_t i = 0; i < count; ++i) {
                                    // Gaussian noise through the same one-pole low-pass as colour
                                    // sets; these are the only draws, so the stream depends on
                                    // which images pass.
                                    lp = lp * a + rng.gaussian() * (1.0 - a);
                                    const double burst = dm::exp(-static_cast<double>(i) / tc) * lp;
                                    add(centre + static_cast<std::int64_t>(i), burst * level * gain);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    return pass;
}

// One band of one source's late tail at both microphones.
struct LateBand {
    std::size_t start = 0;
    std::vector<double> left, right;
};

// Second-order Butterworth high-pass (Q = 1/sqrt 2), in place.
void high_pass(std::vector<double>& x, double normalised) {
    // The third argument is the cookbook gain; the filter starts from rest on every call.
    const cookbook::Coeffs c = cookbook::high_pass(normalised, 1.0 / std::numbers::sqrt2, 1.0);
    double z1 = 0.0, z2 = 0.0;
    for (double& v : x) {
        const double in = v;
        // Transposed direct form II: two state values carried across samples.
        const double y = c.b0 * in + z1;
        z1 = c.b1 * in - c.a1 * y + z2;
        z2 = c.b2 * in - c.a2 * y;
        v = y;
    }
}

std::vector<float> to_f32(const std::vector<double>& x) {
    std::vector<float> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(x[i]);
    return out;
}

}  // namespace

// Each band's time is the decay times a factor from the row's bass and treble values. t is 0 at
// full brightness, which makes every treble factor 1, and 2 at brightness 0.
std::array<double, kBandCount> band_rt(const RoomRow& row, double decay, double brightness) {
    const double d = num::max(decay, 0.05);
    const double b = num::clamp(brightness, 0.0, 1.0);
    const double t = 2.0 * (1.0 - b);
    const std::array<double, kBandCount> factor = {
        dm::pow(row.bass, 1.2),         row.bass,                        dm::pow(row.bass, 0.5),
        1.0,                             1.0,                             dm::pow(row.treble, 0.5 * t),
        dm::pow(row.treble, t),         dm::pow(row.treble, 1.6 * t),   dm::pow(row.treble, 2.2 * t)};
    const bool plate = (row.flags & kPlate) != 0;
    std::array<double, kBandCount> rt;
    for (std::size_t k = 0; k < kBandCount; ++k) {
        const double base = d * factor[k];
        // Air absorbs the highs of every real room; a plate has no air.
        rt[k] = plate ? base : 1.0 / (1.0 / base + kAir[k]);
    }
    return rt;
}

std::vector<double> band_noise(SplitMix64& rng, std::size_t n, double rate, std::size_t k) {
    const std::size_t big_n = noise_size(n);
    // Bin 0 and the Nyquist bin are left at zero; only bins 1 to N/2 - 1 with positive weight get
    // noise.
    std::vector<std::complex<double>> spectrum(big_n / 2 + 1);
    const double half = std::sqrt(static_cast<double>(big_n / 2));
    const double size = static_cast<double>(big_n);
    // Draw order is ascending bin, real then imaginary part, skipping zero-weight bins;
    // band_noise_draws counts exactly these bins.
    for (std::size_t j = 1; j < big_n / 2; ++j) {
        const double w = band_weight(j, big_n, rate, k);
        if (!(w > 0.0)) continue;
        const double re = rng.gaussian();
        const double im = rng.gaussian();
        const double amp = std::sqrt(w) * half / size;
        spectrum[j] = {amp * re, amp * im};
    }
    std::vector<double> out(big_n);
    fft::real(big_n).inverse(spectrum, out);
    // The transform is longer than n and cut to length, so the tail of the circular noise is
    // dropped.
    out.resize(n);
    return out;
}

std::uint64_t band_noise_draws(std::size_t n, double rate, std::size_t k) {
    // The weighted bins form one run, so find its ends by bisection, then settle
    // each end bin by bin in case rounding makes the weight flicker there.
    const std::size_t big_n = noise_size(n);
    // Same bin range as band_noise's loop: 1 to N/2 - 1.
    const std::size_t last = big_n / 2 - 1;
    const auto weighted = [&](std::size_t j) { return band_weight(j, big_n, rate, k) > 0.0; };
    const auto below = [&](std::size_t j) {
        // True while bin j lies below the band (its octave position under k - 1).
        const double f = static_cast<double>(j) * rate / static_cast<double>(big_n);
        return num::clamp(dm::log2(f / 63.0), 0.0, 8.0) < static_cast<double>(k);
    };
    // First bin at or above the band centre.
    std::size_t lo = 1, hi = last + 1;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (below(mid)) lo = mid + 1;
        else hi = mid;
    }
    // centre is the first bin whose octave position reaches k; for band 0 every low bin clamps to
    // 0, so it is bin 1.
    const std::size_t centre = lo;
    // First unweighted bin above the centre.
    lo = centre;
    hi = last + 1;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (weighted(mid)) lo = mid + 1;
        else hi = mid;
    }
    const std::size_t upper = lo;
    // First weighted bin below the centre.
    lo = 1;
    hi = centre;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (!weighted(mid)) lo = mid + 1;
        else hi = mid;
    }
    const std::size_t lower = lo;
    constexpr std::size_t kMargin = 64;
    std::uint64_t count = 0;
    const std::size_t a_end = std::min(lower + kMargin, upper);
    // Bins near each end are tested one by one, within 64 of the bisected edges. Example: lower
    // 100, upper 1000 scans 36 to 163, counts 164 to 935 outright (772 bins) and scans 936
    // onwards.
    for (std::size_t j = lower > kMargin ? lower - kMargin : 1; j < a_end; ++j) count += weighted(j) ? 1 : 0;
    const std::size_t b_start = std::max(a_end, upper > kMargin ? upper - kMargin : 1);
    if (b_start > a_end) count += b_start - a_end;  // well inside the band
    for (std::size_t j = b_start; j < std::min(upper + kMargin, last + 1); ++j) count += weighted(j) ? 1 : 0;
    // Eight steps per weighted bin, matching the two Gaussian draws band_noise takes for each.
    return 8 * count;
}

Geometry geometry(const RoomRow& row, const dsp::ReverbSpec& spec, double rate) {
    const std::array<double, kBandCount> rt = band_rt(row, spec.decay, spec.brightness);
    Geometry g;
    g.plate = (row.flags & kPlate) != 0;
    g.open_air = (row.flags & kOpenAir) != 0;
    const double s = num::clamp(spec.size, 0.0, 1.0);
    // Size 0 gives 30 times the row's volume, size 1 gives 27000 times; k rescales the row's l, w,
    // h to that volume with their proportions kept.
    g.volume = dm::pow(900.0, s) * row.vol * 30.0;
    const double k = dm::cbrt(g.volume / (row.l * row.w * row.h));
    g.lx = row.l * k;
    g.ly = row.w * k;
    g.lz = row.h * k;
    const double surface = 2.0 * (g.lx * g.ly + g.lx * g.lz + g.ly * g.lz);
    g.t_mid = (rt[3] + rt[4]) / 2.0;

    // Sabine's relation gives the mean absorption that yields the mid-band time, clamped to
    // 0.03..0.8.
    const double alpha = num::clamp(0.161 * g.volume / (g.t_mid * surface), 0.03, 0.8);
    const double floor_area = g.lx * g.ly;
    const double alpha_floor = g.open_air ? 0.97 : num::min(2.5 * alpha, 0.8);
    // Walls take whatever absorption keeps the area-weighted mean at alpha once the floor's share
    // is fixed; the ceiling counts as wall.
    const double alpha_wall =
        num::clamp((alpha * surface - floor_area * alpha_floor) / (surface - floor_area), 0.02, 0.8);
    // Amplitude reflection factors: energy absorption alpha leaves sqrt(1 - alpha) of the
    // pressure.
    g.r_wall = std::sqrt(1.0 - alpha_wall);
    g.r_floor = std::sqrt(1.0 - alpha_floor);

    // Critical distance from volume and mid-band time; the row's dist scales it, clamped between 1
    // m and 55% of the length.
    g.critical = 0.057 * std::sqrt(g.volume / g.t_mid);
    g.distance = num::clamp(row.dist * g.critical, 1.0, 0.55 * g.lx);
    // Example: 1000 cubic metres gives 31.6 ms diffusion time and a 126 ms early window; any early
    // window is at least 60 ms.
    g.t_diffuse = g.plate ? 0.002 : num::clamp(0.001 * std::sqrt(g.volume), 0.004, 0.2);
    g.t_early = num::max(4.0 * g.t_diffuse, 0.06);

    const double xs = 0.22 * g.lx;
    const double zs = num::min(g.lz - 0.3, 1.0);
    const double xm = num::min(xs + g.distance, g.lx - 0.3);
    const double zm = num::min(g.lz - 0.2, 1.5);
    for (int side = 0; side < 2; ++side) {
        const double sign = side == 0 ? -1.0 : 1.0;
        // The min and max bounds keep the clamp range ordered when the room is narrower than 0.6
        // m.
        const double ys = num::clamp(g.ly / 2.0 + sign * 1.0, num::min(0.3, g.ly - 0.3), num::max(0.3, g.ly - 0.3));
        const double ym = num::clamp(g.ly / 2.0 + sign * 0.15, num::min(0.2, g.ly - 0.2), num::max(0.2, g.ly - 0.2));
        g.source[side] = {xs, ys, zs};
        g.mic[side] = {xm, ym, zm};
    }
    g.colour = dm::exp(-(spec.brightness + 0.5) * 31415.926535897932 / rate);
    return g;
}

Irs modelled_room(const dsp::ReverbSpec& spec, double rate, std::uint64_t seed) {
    // The row table is indexed from 1; any other character ends the process through fatal.
    if (spec.character < 1 || spec.character > kRoomCount) fatal("no modelled room " + std::to_string(spec.character));
    const RoomRow& row = REVERB_ROOMS[spec.character - 1];
    const std::array<double, kBandCount> rt = band_rt(row, spec.decay, spec.brightness);
    const Geometry g = geometry(row, spec, rate);

    // Early reflections, one pass per source and microphone.
    std::array<EarlyPass, 4> early;
    // Pass p is source p / 2 to microphone p % 2, the same order as the quad responses.
    tbb::parallel_for(0, 4, [&](int p) { early[p] = early_pass(g, row, spec, rate, seed, p / 2, p % 2); });

    double first = std::numeric_limits<double>::infinity();
    double early_energy = 0.0;
    for (const EarlyPass& p : early) {
        first = num::min(first, p.first);
        early_energy += p.energy;
    }
    early_energy /= 4.0;

    // The late amplitude follows the direct-to-reverberant ratio at the source
    // distance; the early part is levelled to join the late tail's first
    // diffusion time.
    const double ratio = g.distance / g.critical;
    // Late level grows with distance over critical distance and falls with sqrt(t_mid times rate).
    const double late_amp = std::sqrt(ratio * ratio * 13.8 / 3.0 / (g.t_mid * rate));
    if (!g.plate && early_energy > 0.0) {
        const double lambda = rate * g.t_diffuse;
        const std::size_t steps = trunc_size(lambda);
        double sum = 0.0;
        for (std::size_t i = 0; i < steps; ++i) {
            const double id = static_cast<double>(i);
            const double q = id / lambda;
            // Energy of the late envelope over the first diffusion time, tapered by 1 - q squared;
            // the early part is scaled to carry that energy.
            sum += dm::exp(-2.0 * kLn1000 * id / (g.t_mid * rate)) * late_amp * late_amp * (1.0 - q * q);
        }
        const double scale = std::sqrt(sum / (row.dist * row.dist) / early_energy);
        for (EarlyPass& p : early)
            for (double& v : p.buffer) v *= scale;
    }

    // Late tail: octave-band noise at nine reverberation times, partly
    // coherent between the microphones in the bass.
    const double onset = g.plate ? 0.0 : 0.5 * num::min(first, g.t_diffuse);
    double longest = 0.0;
    for (const double t : rt) longest = num::max(longest, t);
    const std::size_t big_n =
        trunc_size(num::min(1.15 * longest + g.t_diffuse + onset + spec.predelay, 14.0) * rate);
    const std::size_t total = big_n + 1;
    const std::size_t s0 = trunc_size((onset + spec.predelay) * rate);
    const auto& coherence = g.plate ? kPlateCoherence : kCoherence;

    std::array<std::size_t, kBandCount> start{};
    std::array<std::size_t, kBandCount> length{};
    for (std::size_t k = 0; k < kBandCount; ++k) {
        const std::size_t delta =
            g.plate ? trunc_size(std::sqrt(1000.0 / kBandHz[k]) * (spec.size + 0.5) * 0.004 * rate) : 0;
        start[k] = s0 + delta;
        const std::size_t room_left = total > start[k] ? total - start[k] : 0;
        // A band that would start past the end gets length 0 and is skipped everywhere below.
        length[k] = std::min(room_left, trunc_size((1.15 * rt[k] + g.t_diffuse) * rate));
    }

    // Each source's bands draw in turn from one stream; the stream only ever
    // advances by a fixed step per draw, so every noise can start from its own
    // jumped-to state and all 36 transforms run side by side.
    struct NoiseJob {
        std::size_t src, band, which;
        std::uint64_t state;
    };
    std::vector<NoiseJob> jobs;
    for (std::size_t src = 0; src < 2; ++src) {
        std::uint64_t state = seed ^ kLateSalt[src];
        for (std::size_t k = 0; k < kBandCount; ++k) {
            // Skipped bands add no jobs and advance no state, so both loops must skip the same
            // bands.
            if (length[k] == 0) continue;
            const std::uint64_t draws = band_noise_draws(length[k], rate, k);
            for (std::size_t which = 0; which < 2; ++which) {
                jobs.push_back({src, k, which, state});
                // Jumping by draws times kGolden relies on band_noise_draws matching band_noise
                // exactly; any change to either shifts every later noise in that source's stream.
                state += draws * kGolden;
            }
        }
    }
    std::array<std::array<std::array<std::vector<double>, 2>, kBandCount>, 2> noise;
    tbb::parallel_for(std::size_t{0}, jobs.size(), [&](std::size_t j) {
        const NoiseJob& job = jobs[j];
        SplitMix64 rng(job.state);
        noise[job.src][job.band][job.which] = band_noise(rng, length[job.band], rate, job.band);
    });

    // Buffers in quad order: left-to-left, left-to-right, right-to-left, right-to-right.
    std::array<std::vector<double>, 4> late;
    for (auto& b : late) b.assign(total, 0.0);
    constexpr std::size_t kChunk = 16384;
    const std::size_t chunks = (total + kChunk - 1) / kChunk;
    const double rise = rate * g.t_diffuse;
    // Task c covers chunk c / 2 of source c % 2; each task writes its own range of its own two
    // buffers, so no locking is needed.
    tbb::parallel_for(std::size_t{0}, chunks * 2, [&](std::size_t c) {
        const std::size_t src = c % 2;
        const std::size_t from = (c / 2) * kChunk;
        const std::size_t to = std::min(from + kChunk, total);
        std::vector<double>& left = late[2 * src];
        std::vector<double>& right = late[2 * src + 1];
        // Bands add in band order at every sample, whatever the chunking.
        for (std::size_t k = 0; k < kBandCount; ++k) {
            if (length[k] == 0) continue;
            const std::size_t b_from = std::max(from, start[k]);
            const std::size_t b_to = std::min(to, start[k] + length[k]);
            const double rho = coherence[k];
            // Right mixes a second independent noise in, so with rho 0.35 it takes 0.35 of q1 and
            // 0.937 of q2.
            const double spread = std::sqrt(1.0 - rho * rho);
            const std::vector<double>& q1 = noise[src][k][0];
            const std::vector<double>& q2 = noise[src][k][1];
            for (std::size_t at = b_from; at < b_to; ++at) {
                const std::size_t i = at - start[k];
                const double id = static_cast<double>(i);
                // 60 dB down at the band's time, a linear rise over the diffusion time, scaled by
                // late_amp.
                const double e = dm::exp(-kLn1000 * id / (rt[k] * rate)) * num::min(id / rise, 1.0) * late_amp;
                left[at] += q1[i] * e;
                right[at] += e * (rho * q1[i] + spread * q2[i]);
            }
        }
    });
    // Releases all band noise before assembly.
    noise = {};

    // Fade the very end so the cut at 14 s (or at the longest band) is silent.
    const std::size_t fade = total / 20;
    if (total >= 20) {
        for (auto& b : late) {
            for (std::size_t m = 0; m < fade; ++m) {
                b[total - 1 - m] *= 0.5 - 0.5 * dm::cos(std::numbers::pi * static_cast<double>(m) /
                                                          static_cast<double>(fade));
            }
        }
    }

    // Assembly: early onto late, high-pass, normalise so that one signal fed
    // to both inputs comes out at unit mean energy.
    const double corner = num::min(row.hp / rate, 0.45);
    tbb::parallel_for(0, 4, [&](int p) {
        std::vector<double>& b = late[p];
        const std::vector<double>& e = early[p].buffer;
        const std::size_t common = std::min(b.size(), e.size());
        for (std::size_t i = 0; i < common; ++i) b[i] += e[i];
        high_pass(b, corner);
    });
    double e1 = 0.0, e2 = 0.0;
    for (std::size_t i = 0; i < total; ++i) {
        // Both sources add into each microphone, as for one signal fed to both inputs.
        const double l = late[0][i] + late[2][i];
        const double r = late[1][i] + late[3][i];
        e1 += l * l;
        e2 += r * r;
    }
    // The 1e-12 floor keeps a silent room from dividing by zero.
    const double norm = 1.0 / num::max(std::sqrt((e1 + e2) / 2.0), 1e-12);
    Irs irs;
    irs.responses.resize(4);
    tbb::parallel_for(0, 4, [&](int p) {
        for (double& v : late[p]) v *= norm;
        irs.responses[p] = to_f32(late[p]);
    });
    return irs;
}

Irs build(const dsp::ReverbSpec& spec, double rate, std::uint64_t seed) {
    // The same range test as modelled_room, so it never reaches fatal from here.
    if (spec.character >= 1 && spec.character <= kRoomCount) return modelled_room(spec, rate, seed);
    Irs irs;
    irs.responses.resize(2);
    tbb::parallel_for(0, 2, [&](int side) {
        // Different salts give the two channels independent streams from one seed.
        irs.responses[side] = to_f32(spec.ir(rate, seed ^ (side == 0 ? kPairLeftSalt : kPairRightSalt)));
    });
    return irs;
}

namespace {

struct CacheKey {
    // Doubles are stored as their bit patterns, so 0.0 and -0.0 are different keys and equal
    // settings match exactly.
    std::uint64_t decay, size, predelay, brightness, rate;
    unsigned character;
    std::uint64_t seed;
    bool operator==(const CacheKey&) const = default;
};

struct CacheEntry {
    CacheKey key;
    std::shared_ptr<const Irs> irs;
};

constexpr std::size_t kCacheEntries = 6;

struct Cache {
    std::mutex lock;
    // Lookups do not reorder entries, so eviction drops the oldest insertion, not the least used.
    std::vector<CacheEntry> entries;  // oldest insertion first
};

Cache& cache() {
    // Never destroyed: a detached worker (a room being built when a host
    // quits) may still use it while the process runs its exit handlers.
    static Cache& c = *new Cache;
    return c;
}

}  // namespace

// The amount is left out of the key; a hit returns the shared responses without building.
std::shared_ptr<const Irs> irs(const dsp::ReverbSpec& spec, double rate, std::uint64_t seed) {
    const CacheKey key{std::bit_cast<std::uint64_t>(spec.decay),
                       std::bit_cast<std::uint64_t>(spec.size),
                       std::bit_cast<std::uint64_t>(spec.predelay),
                       std::bit_cast<std::uint64_t>(spec.brightness),
                       std::bit_cast<std::uint64_t>(rate),
                       spec.character,
                       seed};
    Cache& c = cache();
    {
        std::lock_guard guard(c.lock);
        for (const CacheEntry& e : c.entries)
            if (e.key == key) return e.irs;
    }
    // Built without the lock: two threads asking at once may both build, and
    // both results are the same.
    auto built = std::make_shared<const Irs>(build(spec, rate, seed));
    std::lock_guard guard(c.lock);
    // At six entries the front, oldest inserted, entry is dropped before the new one is appended.
    if (c.entries.size() >= kCacheEntries) c.entries.erase(c.entries.begin());
    c.entries.push_back({key, built});
    return built;
}

}  // namespace reverb
}  // namespace corvalune
