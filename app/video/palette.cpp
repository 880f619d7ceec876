/*
 * Finds one vivid colour for a picture and converts CIELAB colours back to sRGB bytes. vivid
 * samples the pixels, turns each into CIELAB through a byte-to-linear table, and averages the
 * samples into bins of a 32×32×32 cube. It seeds at most 16 centres from the filled bins without
 * randomness and refines them with ten weighted k-means passes. Colourful centres are scored by
 * lightness, by the share of nearby hues and by chroma. The winner is moved to the target
 * lightness and chroma by bring_in, which asks rgb for an in-gamut colour; with no winner,
 * fallback gives a fixed low-chroma colour.
 */
#include "app/video/palette.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"

namespace corvalune::video::palette {

namespace {

// CIELAB's threshold (epsilon) and slope (kappa) for the linear part of the lightness curve near
// black; f and inverse_f switch formulas at these values.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;
// X and Z of the D65 white used to normalise XYZ; its Y is 1, so y needs no division.
constexpr double kWhiteX = 0.95047;
constexpr double kWhiteZ = 1.08883;

struct Lab {
    double l = 0.0;
    double a = 0.0;
    double b = 0.0;
};

// Squared Euclidean distance in CIELAB; squared, because callers only compare distances and weight
// them.
double distance2(const Lab& p, const Lab& q) {
    const double dl = p.l - q.l;
    const double da = p.a - q.a;
    const double db = p.b - q.b;
    return dl * dl + da * da + db * db;
}

double chroma(const Lab& c) { return std::sqrt(c.a * c.a + c.b * c.b); }

// Hue angle in degrees, folded into [0, 360): for a = 0 and b = -1, atan2 gives -90, which becomes
// 270.
double hue(const Lab& c) {
    double h = std::fmod(dm::atan2(c.b, c.a) * 180.0 / std::numbers::pi, 360.0);
    if (h < 0.0) h += 360.0;
    return h;
}

double inverse_f(double t) { return t * t * t > kEpsilon ? t * t * t : (116.0 * t - 16.0) / kKappa; }

double f(double t) { return t > kEpsilon ? dm::cbrt(t) : (kKappa * t + 16.0) / 116.0; }

// The sRGB decoding curve for every byte value, so that vivid looks up linear light instead of
// calling pow for each sample.
std::array<double, 256> decoding_table() {
    std::array<double, 256> table{};
    for (int v = 0; v < 256; ++v) {
        const double c = v / 255.0;
        table[v] = c <= 0.04045 ? c / 12.92 : dm::pow((c + 0.055) / 1.055, 2.4);
    }
    return table;
}

struct Bin {
    Lab mean;
    std::uint64_t count = 0;
};

struct Cluster {
    Lab centre;
    double weight = 0.0;
};

// Lightness 45..65 at the cluster's hue, with the largest chroma up to
// max(C, 60) that sRGB holds.
Colour bring_in(const Cluster& c) {
    // Lightness is clamped to 45..65 and the hue is kept, so only the chroma is searched.
    const double l = num::clamp(c.centre.l, 45.0, 65.0);
    double s = 0.0;
    double co = 0.0;
    dm::sincos(hue(c.centre) * std::numbers::pi / 180.0, s, co);
    // Chroma falls in steps of 1 from its start and keeps any fraction: for C = 72.4 it tries
    // 72.4, 71.4 and so on, and the first in-gamut value is returned.
    for (double ch = num::max(chroma(c.centre), 60.0); ch > 0.0; ch -= 1.0) {
        if (const std::optional<Colour> out = rgb(l, ch * co, ch * s)) return *out;
    }
    // Chroma 0 is a grey at lightness l; the fixed grey is used only if even that grey is outside
    // sRGB.
    return rgb(l, 0.0, 0.0).value_or(Colour{128, 128, 128});
}

Colour fallback() {
    double s = 0.0;
    double co = 0.0;
    // Fixed hue of 250 degrees at lightness 60, with the chroma tried from 5 down to 1.
    dm::sincos(250.0 * std::numbers::pi / 180.0, s, co);
    for (double ch = 5.0; ch >= 1.0; ch -= 1.0) {
        if (const std::optional<Colour> out = rgb(60.0, ch * co, ch * s)) return *out;
    }
    return rgb(60.0, 0.0, 0.0).value_or(Colour{128, 128, 128});
}

}  // namespace

// CIELAB to XYZ with the D65 white, then to linear sRGB with the standard matrix, then the sRGB
// encoding curve per channel.
std::optional<Colour> rgb(double l, double a, double b) {
    const double fy = (l + 16.0) / 116.0;
    const double y = fy * fy * fy > kEpsilon ? fy * fy * fy : (116.0 * fy - 16.0) / kKappa;
    const double x = inverse_f(fy + a / 500.0) * kWhiteX;
    const double z = inverse_f(fy - b / 200.0) * kWhiteZ;
    const double linear[3] = {
        3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
        -0.969266 * x + 1.8760108 * y + 0.041556 * z,
        0.0556434 * x - 0.2040259 * y + 1.0572252 * z,
    };
    std::uint8_t out[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        const double v = linear[i];
        // The negated range test also rejects NaN; values within 0.001 outside 0..1 count as in
        // gamut and are clamped next, so rounding errors at the gamut edge do not reject a colour.
        if (!(v >= -0.001 && v <= 1.001)) return std::nullopt;
        const double c = num::clamp(v, 0.0, 1.0);
        const double e = c <= 0.0031308 ? 12.92 * c : 1.055 * dm::pow(c, 1.0 / 2.4) - 0.055;
        out[i] = static_cast<std::uint8_t>(num::clamp(std::round(e * 255.0), 0.0, 255.0));
    }
    return Colour{out[0], out[1], out[2]};
}

Colour vivid(std::span<const std::uint8_t> pixels) {
    static const std::array<double, 256> linear = decoding_table();
    const std::size_t n = pixels.size();
    // Limits the work on large pictures: n counts bytes, so 3,600,000 bytes (1,200,000 pixels)
    // give step 10 and 120,000 samples; below 720,000 bytes every pixel is taken.
    const std::size_t step = std::max<std::size_t>(n / 360000, 1);
    const std::size_t whole_pixels = n / 3;

    // Bins of the sRGB cube by the top five bits of each channel.
    std::vector<Bin> cube(32768);
    std::uint64_t samples = 0;
    for (std::size_t p = 0; p < whole_pixels; p += step) {
        const std::uint8_t* px = &pixels[p * 3];
        const double r = linear[px[0]];
        const double g = linear[px[1]];
        const double b = linear[px[2]];
        const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / kWhiteX;
        const double y = 0.2126729 * r + 0.7151522 * g + 0.072175 * b;
        const double z = (0.0193339 * r + 0.119192 * g + 0.9503041 * b) / kWhiteZ;
        const double fx = f(x);
        const double fy = f(y);
        const double fz = f(z);
        // Bin index from the top five bits of R, G and B: (200, 100, 50) gives 25 << 10 | 12 << 5
        // | 6 = 25990. Each bin sums the CIELAB values of its samples, and the sums become means
        // below.
        Bin& bin = cube[(px[0] >> 3) << 10 | (px[1] >> 3) << 5 | (px[2] >> 3)];
        bin.mean.l += 116.0 * fy - 16.0;
        bin.mean.a += 500.0 * (fx - fy);
        bin.mean.b += 200.0 * (fy - fz);
        ++bin.count;
        ++samples;
    }
    std::vector<Bin> bins;
    for (const Bin& b : cube) {
        if (b.count == 0) continue;
        const double c = static_cast<double>(b.count);
        bins.push_back({{b.mean.l / c, b.mean.a / c, b.mean.b / c}, b.count});
    }
    if (bins.empty()) return fallback();
    // Most filled bins first, darker first on equal counts; stable_sort keeps cube order on full
    // ties, so the result does not depend on chance.
    std::stable_sort(bins.begin(), bins.end(), [](const Bin& p, const Bin& q) {
        if (p.count != q.count) return p.count > q.count;
        return p.mean.l < q.mean.l;
    });

    // Seeding without chance: the largest bin, then each time the bin that
    // is far from every centre and well filled.
    const std::size_t k = std::min<std::size_t>(bins.size(), 16);
    std::vector<Lab> centres{bins[0].mean};
    std::vector<double> nearest2(bins.size());
    for (std::size_t i = 0; i < bins.size(); ++i) nearest2[i] = distance2(bins[i].mean, centres[0]);
    while (centres.size() < k) {
        std::size_t best = 0;
        double best_score = -1.0;
        for (std::size_t i = 0; i < bins.size(); ++i) {
            // Distance weighted by the square root of the bin's count; bins already chosen have
            // distance 0 and score 0. Because of >=, the last bin wins a tie, and since every
            // score is at least 0 some bin is always chosen.
            const double score = std::sqrt(static_cast<double>(bins[i].count)) * nearest2[i];
            if (score >= best_score) {
                best_score = score;
                best = i;
            }
        }
        centres.push_back(bins[best].mean);
        for (std::size_t i = 0; i < bins.size(); ++i) {
            nearest2[i] = num::min(nearest2[i], distance2(bins[i].mean, centres.back()));
        }
    }

    std::vector<std::size_t> owner(bins.size());
    std::vector<std::uint64_t> totals(k);
    // Ten passes of weighted k-means. Each bin goes to its nearest centre (lowest index on ties),
    // and each centre moves to the count-weighted mean of its bins; a centre with no bins stays
    // where it is. totals keeps the counts of the last pass for the weights below.
    for (int pass = 0; pass < 10; ++pass) {
        for (std::size_t i = 0; i < bins.size(); ++i) {
            std::size_t best = 0;
            double best_d = distance2(bins[i].mean, centres[0]);
            for (std::size_t c = 1; c < k; ++c) {
                const double d = distance2(bins[i].mean, centres[c]);
                if (d < best_d) {
                    best_d = d;
                    best = c;
                }
            }
            owner[i] = best;
        }
        std::vector<Lab> sums(k);
        std::fill(totals.begin(), totals.end(), 0);
        for (std::size_t i = 0; i < bins.size(); ++i) {
            const double w = static_cast<double>(bins[i].count);
            Lab& s = sums[owner[i]];
            s.l += bins[i].mean.l * w;
            s.a += bins[i].mean.a * w;
            s.b += bins[i].mean.b * w;
            totals[owner[i]] += bins[i].count;
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (totals[c] == 0) continue;
            const double t = static_cast<double>(totals[c]);
            centres[c] = {sums[c].l / t, sums[c].a / t, sums[c].b / t};
        }
    }

    // Colourful clusters, with the weight of their neighbouring hues.
    std::vector<Cluster> candidates;
    for (std::size_t c = 0; c < k; ++c) {
        // weight is a share of all samples; samples is positive here because bins is not empty.
        // Centres with chroma below 10 are treated as grey.
        const double weight = static_cast<double>(totals[c]) / static_cast<double>(samples);
        if (weight > 0.0 && chroma(centres[c]) >= 10.0) candidates.push_back({centres[c], weight});
    }
    std::vector<double> group(candidates.size(), 0.0);
    double largest = 0.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const double hi = hue(candidates[i].centre);
        for (const Cluster& other : candidates) {
            const double d = std::fabs(hi - hue(other.centre));
            // Each candidate's group is the total weight of all candidates within 15 degrees of
            // its hue, itself included; the distance wraps, so hues 355 and 5 are 10 apart.
            if (std::min(d, 360.0 - d) <= 15.0) group[i] += other.weight;
        }
        largest = num::max(largest, group[i]);
    }
    const Cluster* winner = nullptr;
    double best_score = 0.0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        // Groups below 2 percent of the samples cannot win.
        if (group[i] < 0.02) continue;
        const Cluster& c = candidates[i];
        // Three parts: closeness of lightness to 55, group size relative to the largest group, and
        // chroma capped at 80. A centre at L = 55 with the largest group and chroma 80 scores 0.25
        // + 0.3 + 0.45 = 1.0; with >=, the later candidate wins a tie.
        const double score = 0.25 * (1.0 - std::fabs(c.centre.l - 55.0) / 55.0) +
                             0.3 * group[i] / num::max(largest, 0.000000001) +
                             0.45 * num::min(chroma(c.centre) / 80.0, 1.0);
        if (winner == nullptr || score >= best_score) {
            winner = &c;
            best_score = score;
        }
    }
    return winner != nullptr ? bring_in(*winner) : fallback();
}

}  // namespace corvalune::video::palette
