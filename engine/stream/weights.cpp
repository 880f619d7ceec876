/*
 * Gives each partial of a key its stereo weights: a left gain plus the cosine and sine parts of a
 * phase-shifted right channel, with total power 2. The unkeyed placement draws every partial from
 * one seeded stream. The keyed placement sorts partials by frequency, groups them, and gives every
 * member of a group one set of weights. The spread widens with frequency through spread_shape, and
 * quiet partials in a wide spread may go wholly to one side. feed_shares and early_level hand the
 * weights on to a body response.
 */
#include "engine/stream/weights.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune::stream {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr float kSqrt2 = static_cast<float>(std::numbers::sqrt2);
// With r = 0, a^2 = 2 gives a = sqrt 2, so one-sided weights keep the same power as any triple.
constexpr Weights kLeftOnly{kSqrt2, 0.0f, 0.0f};
constexpr Weights kRightOnly{0.0f, kSqrt2, 0.0f};

// Stream salts of the two placements.
constexpr std::uint64_t kUnkeyedSalt = 0x9E3779B928A89C15ULL;
constexpr std::uint64_t kKeyedSalt = 0x57E2E000ULL;

// The triple of level ratio r and phase offset phi: the left gain a and the
// right channel r a sin(theta + phi), with a^2 (1 + r^2) = 2.
Weights triple(double r, double phi) {
    // Example: r = 1 gives a = 1 and a right part of magnitude 1, total power 2.
    const double a = std::sqrt(2.0 / (1.0 + r * r));
    return {static_cast<float>(a), static_cast<float>(r * a * dm::cos(phi)), static_cast<float>(r * a * dm::sin(phi))};
}

// A spaced pair's triple from one uniform u (the phase) and one near-Gaussian
// g (the level ratio), spread by d.
Weights drawn(double d, double u, double g) {
    // The phase spans ±dπ and the ratio is 4·d·g dB: d = 0.5 and g = 1 give ±π/2 and 2 dB, r ≈
    // 1.26.
    const double phi = d * kPi * (2.0 * u - 1.0);
    const double r = dm::pow(10.0, 4.0 * d * g / 20.0);
    return triple(r, phi);
}

// The largest amplitude, NaN amplitudes ignored.
double largest(std::span<const Partial> partials) {
    // If every amplitude is NaN this returns -infinity, so quiet_below is -infinity and no partial
    // counts as quiet.
    double m = -std::numeric_limits<double>::infinity();
    for (const Partial& p : partials) m = num::max(m, p.amp);
    return m;
}

// f64 total order (as Rust's total_cmp): -NaN < -inf < ... < -0 < +0 < ... <
// +inf < +NaN.
std::int64_t total_key(double x) {
    auto b = std::bit_cast<std::int64_t>(x);
    // For a negative value the arithmetic shift gives all ones, and the unsigned shift turns that
    // into a mask of every bit but the sign, so larger magnitudes sort lower; non-negative values
    // pass unchanged.
    return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

std::vector<Weights> unkeyed(const MicSettings& mics, std::size_t key, std::span<const Partial> partials,
                             double quiet_below) {
    std::vector<Weights> out(partials.size());
    // A spread of zero, below zero or NaN leaves every weight value-initialized.
    if (!(mics.stereo_spread > 0.0)) return out;
    const double low = mics.stereo_low * mics.stereo_spread;
    SplitMix64 rng(mics.seed ^ (static_cast<std::uint64_t>(key) << 20) ^ kUnkeyedSalt);
    for (std::size_t i = 0; i < partials.size(); ++i) {
        const double d = spread_shape(partials[i].freq) * mics.stereo_spread;
        // The quiet branch takes one uniform draw and the other a uniform and a Gaussian, so which
        // partials are quiet shifts the stream for every later partial.
        if (partials[i].amp < quiet_below && d > 0.9) {
            out[i] = rng.uniform() >= 0.5 ? kRightOnly : kLeftOnly;
            continue;
        }
        const double dp = num::max(d, low);
        const double u = rng.uniform();
        const double g = rng.gaussian();
        out[i] = drawn(dp, u, g);
    }
    return out;
}

// The draws of one group (u1, U, G) of the keyed placement.
Jitter group_draws(const MicSettings& mics, std::uint64_t base, std::uint64_t keyed_base, std::uint64_t group,
                   double f0) {
    if (!mics.even) return mic_jitter(mics.character_seed, mics.character_share, keyed_base ^ (group << 32));
    // Quarter octaves above 20 Hz, blended between the two neighbouring bands
    // so the draws move smoothly with frequency, whatever the key.
    const double b = 4.0 * dm::log2(num::max(f0, 20.0) / 20.0);
    // Example: f0 = 40 gives b = 4, band k = 4 and s = 0, so only the lower band's draws count.
    const double kf = std::floor(b);
    const double t = b - kf;
    const double s = t * t * (3.0 - 2.0 * t);
    const auto k = num::saturate<std::uint64_t>(kf);
    const Jitter a = mic_jitter(mics.character_seed, mics.character_share, base ^ ((k + 1) << 36));
    const Jitter bj = mic_jitter(mics.character_seed, mics.character_share, base ^ ((k + 2) << 36));
    const double p = num::max(s, 1.0 - s);
    const double q = num::min(s, 1.0 - s);
    // The blend of two uniforms is not uniform: map it back.
    double u = a.u2 + s * (bj.u2 - a.u2);
    // (1 - s)A + sB of two uniforms has a trapezoid density with ramps of width q, and the three
    // branches are its distribution function, mapping u back to uniform; at a band edge q is zero,
    // u is already uniform, and dividing by pq is avoided.
    if (q >= 1e-9) {
        if (u < q) {
            u = u * u / (2.0 * p * q);
        } else if (u <= p) {
            u = (u - q / 2.0) / p;
        } else {
            u = 1.0 - (1.0 - u) * (1.0 - u) / (2.0 * p * q);
        }
        u = num::clamp(u, 0.0, 1.0);
    }
    const double u1 = s < 0.5 ? a.u1 : bj.u1;
    // Dividing by sqrt(p² + q²) restores unit variance to the blend of two Gaussians; u1 is taken
    // whole from the nearer band.
    const double g = (a.g + s * (bj.g - a.g)) / std::sqrt(p * p + q * q);
    return {u1, u, g};
}

Weights keyed_group(const MicSettings& mics, const Jitter& j, double f0, bool quiet) {
    const double d = spread_shape(f0) * mics.stereo_spread;
    if (quiet && d > 0.9) return j.u1 < 0.5 ? kLeftOnly : kRightOnly;
    const double dp = num::max(d, mics.stereo_low * mics.stereo_spread);
    const double e = 4.0 * dp;
    const double r = dm::pow(10.0, j.g * e / 20.0);
    if (!mics.even) return triple(r, dp * kPi * (2.0 * j.u2 - 1.0));
    // The phase spread that keeps the correlation of the two channels what it
    // is without the level jitter.
    const double x = e * std::numbers::ln10 / 20.0;
    const double kappa = x * x;
    double c = 1.0 - 0.5 * kappa + 0.625 * kappa * kappa - 1.27 * kappa * kappa * kappa;
    const double theta = dp * kPi;
    if (theta > 1e-9) c *= dm::sin(theta) / theta;
    // The clamp keeps acos defined when the level ratio pushes the cosine past 1; u2 picks the
    // sign of the phase.
    double phi = dm::acos(num::clamp(c * (1.0 + r * r) / (2.0 * r), -1.0, 1.0));
    if (j.u2 < 0.5) phi = -phi;
    return triple(r, phi);
}

std::vector<Weights> keyed(const MicSettings& mics, std::size_t key, std::span<const Partial> partials,
                           double quiet_below) {
    const std::size_t n = partials.size();
    std::vector<Weights> out(n);
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // total_key puts NaN frequencies at the ends, and the stable sort keeps equal frequencies in
    // index order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return total_key(partials[a].freq) < total_key(partials[b].freq);
    });
    const std::uint64_t base = mics.seed ^ kKeyedSalt;
    const std::uint64_t keyed_base = base ^ (static_cast<std::uint64_t>(key) << 20);
    std::uint64_t group = 0;
    for (std::size_t i = 0; i < n;) {
        const double f0 = partials[order[i]].freq;
        // A group is measured from its first partial, not chained: with f0 = 100, partials up to
        // 100.8 join.
        std::size_t end = i + 1;
        while (end < n && partials[order[end]].freq <= 1.008 * f0) ++end;
        ++group;
        if (mics.stereo_spread > 0.0) {
            double loudest = -std::numeric_limits<double>::infinity();
            for (std::size_t m = i; m < end; ++m) loudest = num::max(loudest, partials[order[m]].amp);
            const Jitter j = group_draws(mics, base, keyed_base, group, f0);
            // The loudest member decides whether the whole group counts as quiet.
            const Weights w = keyed_group(mics, j, f0, loudest < quiet_below);
            for (std::size_t m = i; m < end; ++m) out[order[m]] = w;
        }
        i = end;
    }
    return out;
}

}  // namespace

double spread_shape(double f) {
    // The result is 0.35 at or below 110 Hz and 1 at or above 290 Hz, with a smoothstep between: f
    // = 200 gives x = 0.5 and 0.675.
    const double x = num::clamp((f - 110.0) / 180.0, 0.0, 1.0);
    return 0.35 + 0.65 * (x * x) * (3.0 - 2.0 * x);
}

Jitter mic_jitter(std::uint64_t a, double t, std::uint64_t b) {
    const auto draws = [](std::uint64_t s) {
        SplitMix64 rng(s);
        const double u1 = rng.uniform();
        const double u2 = rng.uniform();
        return Jitter{u1, u2, rng.gaussian()};
    };
    // p depends on b only and q also on a; t = 0 keeps p's draws and t = 1 keeps q's.
    const Jitter p = draws(b ^ kGolden);
    const Jitter q = draws((a * kGolden) ^ b ^ kGolden);
    return {p.u1 + (q.u1 - p.u1) * t, p.u2 + (q.u2 - p.u2) * t, p.g + (q.g - p.g) * t};
}

std::vector<Weights> mic_weights(const MicSettings& mics, std::size_t key, std::span<const Partial> partials,
                                 bool keyed_mode) {
    if (partials.empty()) return {};
    // Partials (or unison groups) quieter than 3 % of the loudest may go
    // wholly to one side where the spread is wide.
    const double quiet_below = 0.03 * largest(partials);
    return keyed_mode ? keyed(mics, key, partials, quiet_below) : unkeyed(mics, key, partials, quiet_below);
}

std::vector<float> feed_shares(const BodyResponse* body, std::span<const Partial> partials,
                               std::span<const Weights> weights, bool even, float ceiling) {
    // Without a body or outside even mode every share is 1, one per partial; otherwise the count
    // is the shorter of partials and weights.
    if (body == nullptr || !even) return std::vector<float>(partials.size(), 1.0f);
    const std::size_t n = std::min(partials.size(), weights.size());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = body->feed_share(partials[i].freq, weights[i].w0, weights[i].w1, weights[i].w2, ceiling);
    return out;
}

double early_level(const BodyResponse& body, std::span<const Partial> partials, std::span<const Weights> weights,
                   std::span<const float> shares) {
    const std::size_t n = std::min({partials.size(), weights.size(), shares.size()});
    std::vector<EarlyPartial> records(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Partial& p = partials[i];
        // Each record starts from the partial's complex value amp·e^(i·phase).
        records[i] = {{p.amp * dm::cos(p.phase), p.amp * dm::sin(p.phase)},
                      p.freq,
                      p.rate,
                      weights[i].w0,
                      weights[i].w1,
                      weights[i].w2,
                      shares[i]};
    }
    const double e = body.early_energy(records, 0.5);
    // The floor at 1e-30 keeps the logarithm finite, bottoming out at -300 dB.
    return 10.0 * dm::log10(num::max(e, 1e-30));
}

}  // namespace corvalune::stream
