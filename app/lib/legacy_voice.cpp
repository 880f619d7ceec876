#include "app/lib/legacy_voice.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/numeric.hpp"
#include "engine/util/random.hpp"

namespace corvalune::render {

namespace {

// ln(10^-6): a partial stops at -120 dB.
constexpr double kLnFloor = -13.815510557964274;
constexpr std::uint64_t kNoiseSalt = 0x9E3779B9D830BCCBULL;

double decay_of(const Partial& p, const DamperSegment& s) { return s.damped ? p.rate + p.damp_rate : p.rate; }

std::size_t frames(double seconds, double rate) { return num::saturate<std::size_t>(std::ceil(seconds * rate)); }

std::size_t rounded(double seconds, double rate) { return num::round_saturate<std::size_t>(seconds * rate); }

// Partials are rotated this many at a time: independent recurrences side by
// side keep the processor busy while each waits on its own multiplies.
constexpr std::size_t kLanes = 8;
// Samples rotated before they are summed into the voice.
constexpr std::size_t kChunk = 64;

// Up to kLanes partials' recurrences: sample k is im[k]; (re, im) turns by
// (gc, gs) each step. Unused lanes hold zeros.
struct alignas(32) Bank {
    std::array<double, kLanes> re{};
    std::array<double, kLanes> im{};
    std::array<double, kLanes> gc{};  // g cos w
    std::array<double, kLanes> gs{};  // g sin w
};

// Writes every lane's sample for `count` steps into rows (sample c of lane k
// at c * kLanes + k) and advances the bank as many steps.
void turn(Bank& b, double* rows, std::size_t count) {
    for (std::size_t c = 0; c < count; ++c) {
        for (std::size_t k = 0; k < kLanes; ++k) {
            rows[c * kLanes + k] = b.im[k];
            const double r = b.gc[k] * b.re[k] - b.gs[k] * b.im[k];
            b.im[k] = b.gs[k] * b.re[k] + b.gc[k] * b.im[k];
            b.re[k] = r;
        }
    }
}

// turn with the same products, differences and sums, four lanes a vector.
__attribute__((target("avx2"))) void turn_avx2(Bank& b, double* rows, std::size_t count) {
    __m256d re0 = _mm256_load_pd(&b.re[0]);
    __m256d re1 = _mm256_load_pd(&b.re[4]);
    __m256d im0 = _mm256_load_pd(&b.im[0]);
    __m256d im1 = _mm256_load_pd(&b.im[4]);
    const __m256d gc0 = _mm256_load_pd(&b.gc[0]);
    const __m256d gc1 = _mm256_load_pd(&b.gc[4]);
    const __m256d gs0 = _mm256_load_pd(&b.gs[0]);
    const __m256d gs1 = _mm256_load_pd(&b.gs[4]);
    for (std::size_t c = 0; c < count; ++c) {
        _mm256_storeu_pd(rows + c * kLanes, im0);
        _mm256_storeu_pd(rows + c * kLanes + 4, im1);
        const __m256d r0 = _mm256_sub_pd(_mm256_mul_pd(gc0, re0), _mm256_mul_pd(gs0, im0));
        const __m256d r1 = _mm256_sub_pd(_mm256_mul_pd(gc1, re1), _mm256_mul_pd(gs1, im1));
        im0 = _mm256_add_pd(_mm256_mul_pd(gs0, re0), _mm256_mul_pd(gc0, im0));
        im1 = _mm256_add_pd(_mm256_mul_pd(gs1, re1), _mm256_mul_pd(gc1, im1));
        re0 = r0;
        re1 = r1;
    }
    _mm256_store_pd(&b.re[0], re0);
    _mm256_store_pd(&b.re[4], re1);
    _mm256_store_pd(&b.im[0], im0);
    _mm256_store_pd(&b.im[4], im1);
}

// Adds the first `lanes` lanes of the bank to out[from, to), each sample
// summing its partials in lane order, which is partial order: the voice is
// the same whatever the grouping and whichever kernel turns the bank.
void run(std::span<double> out, std::size_t from, std::size_t to, Bank& bank, std::size_t lanes) {
    const bool avx2 = cpu::use_avx2();
    alignas(32) std::array<double, kChunk * kLanes> rows;
    for (std::size_t i = from; i < to; i += kChunk) {
        const std::size_t count = std::min(kChunk, to - i);
        if (avx2) {
            turn_avx2(bank, rows.data(), count);
        } else {
            turn(bank, rows.data(), count);
        }
        for (std::size_t c = 0; c < count; ++c) {
            double s = out[i + c];
            for (std::size_t k = 0; k < lanes; ++k) s += rows[c * kLanes + k];
            out[i + c] = s;
        }
    }
}

// Sums a group of at most kLanes partials into out over every segment. Within
// a segment every partial starts at the segment's first index; the group runs
// together up to the nearest stop, drops the partials that end there (keeping
// their order) and runs on with the rest.
void add_group(std::span<double> out, std::span<const Partial> group, std::span<const std::size_t> last,
               std::span<const DamperSegment> segments, double rate) {
    std::array<double, kLanes> re{};
    std::array<double, kLanes> im{};
    std::array<double, kLanes> cw{};
    std::array<double, kLanes> sw{};
    for (std::size_t k = 0; k < group.size(); ++k) {
        const Partial& p = group[k];
        dm::sincos(2.0 * std::numbers::pi * p.freq / rate, sw[k], cw[k]);
        double s = 0.0;
        double c = 0.0;
        dm::sincos(p.phase, s, c);
        re[k] = p.amp * c;
        im[k] = p.amp * s;
    }
    for (const DamperSegment& seg : segments) {
        const std::size_t a = rounded(seg.begin, rate);
        const std::size_t b = rounded(seg.end, rate);
        // The partials sounding in this segment, in partial order.
        std::array<std::size_t, kLanes> which{};
        std::array<std::size_t, kLanes> stop{};
        Bank bank;
        std::size_t count = 0;
        for (std::size_t k = 0; k < group.size(); ++k) {
            const std::size_t end = std::min({b, last[k], out.size()});
            if (a >= end) continue;
            const double g = dm::exp(-decay_of(group[k], seg) / rate);
            which[count] = k;
            stop[count] = end;
            bank.re[count] = re[k];
            bank.im[count] = im[k];
            bank.gc[count] = g * cw[k];
            bank.gs[count] = g * sw[k];
            ++count;
        }
        std::size_t i = a;
        while (count > 0) {
            const std::size_t to = *std::min_element(stop.begin(), stop.begin() + count);
            run(out, i, to, bank, count);
            i = to;
            std::size_t kept = 0;
            for (std::size_t k = 0; k < count; ++k) {
                re[which[k]] = bank.re[k];
                im[which[k]] = bank.im[k];
                if (stop[k] == to) continue;
                which[kept] = which[k];
                stop[kept] = stop[k];
                bank.re[kept] = bank.re[k];
                bank.im[kept] = bank.im[k];
                bank.gc[kept] = bank.gc[k];
                bank.gs[kept] = bank.gs[k];
                ++kept;
            }
            for (std::size_t k = kept; k < count; ++k) bank.re[k] = bank.im[k] = bank.gc[k] = bank.gs[k] = 0.0;
            count = kept;
        }
    }
}

// The burst: uniform noise from the note's own stream through a band-pass of
// Q 0.9 at the centre, under a linear rise and an exponential decay.
void add_noise(std::span<double> out, const NoiseBurst& burst, double ramp, double onset, double rate,
               std::uint64_t seed) {
    const std::size_t length = std::min(out.size(), num::saturate<std::size_t>(8.0 * burst.decay_time * rate));
    const double w = 2.0 * std::numbers::pi * burst.centre_hz / rate;
    double sin_w = 0.0;
    double cos_w = 0.0;
    dm::sincos(w, sin_w, cos_w);
    const double alpha = sin_w / 1.8;
    const double feedback = 2.0 * cos_w;
    const double damping = 1.0 - alpha;
    const double norm = 1.0 + alpha;
    const double rise = num::max(num::max(0.7 * onset + 0.6 * ramp, 0.0004) * rate, 1.0);
    const double decay_samples = rate * burst.decay_time;
    SplitMix64 stream(seed ^ kNoiseSalt);
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
    for (std::size_t i = 0; i < length; ++i) {
        const double x = 2.0 * stream.uniform() - 1.0;
        const double y = (alpha * x - alpha * x2 + feedback * y1 - damping * y2) / norm;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        const double t = static_cast<double>(i);
        out[i] += burst.level * num::min(t / rise, 1.0) * dm::exp(-t / decay_samples) * y;
    }
}

}  // namespace

double partial_end(const Partial& partial, std::span<const DamperSegment> segments) {
    if (segments.empty()) return 0.0;
    double level = dm::log(std::fabs(partial.amp));
    for (const DamperSegment& s : segments) {
        const double d = decay_of(partial, s);
        const double next = level - (s.end - s.begin) * d;
        if (next < kLnFloor) return s.begin + (level - kLnFloor) / d;
        level = next;
    }
    return segments.back().end;
}

std::vector<float> render_voice(const NoteSpec& spec, std::span<const DamperSegment> segments, double rate,
                                std::uint64_t seed) {
    const std::span<const Partial> partials = spec.partials;
    std::vector<std::size_t> last(partials.size());
    double longest = partials.empty() ? 0.0 : -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < partials.size(); ++j) {
        const double end = partial_end(partials[j], segments);
        longest = num::max(longest, end);
        // An end at or below 0, minus infinity or not a number: no samples.
        last[j] = frames(end, rate);
    }
    std::vector<double> out(frames(longest, rate) + 1, 0.0);

    for (std::size_t j = 0; j < partials.size(); j += kLanes) {
        const std::size_t n = std::min(kLanes, partials.size() - j);
        add_group(out, partials.subspan(j, n), std::span<const std::size_t>(last).subspan(j, n), segments, rate);
    }

    const std::size_t ramp = std::min(out.size(), num::saturate<std::size_t>(rate * spec.ramp));
    for (std::size_t i = 0; i < ramp; ++i) {
        out[i] *= 0.5 - 0.5 * dm::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(ramp));
    }
    if (spec.onset > 0.0) {
        const std::size_t m = std::min(out.size(), num::saturate<std::size_t>(7.0 * spec.onset * rate));
        const double scale = rate * spec.onset;
        for (std::size_t i = 0; i < m; ++i) out[i] *= 1.0 - dm::exp(-static_cast<double>(i) / scale);
    }

    if (spec.noise) add_noise(out, *spec.noise, spec.ramp, spec.onset, rate, seed);
    if (spec.residual) {
        const std::vector<float>& residual = *spec.residual;
        if (residual.size() > out.size()) out.resize(residual.size(), 0.0);
        for (std::size_t i = 0; i < residual.size(); ++i) out[i] += static_cast<double>(residual[i]);
    }
    return std::vector<float>(out.begin(), out.end());
}

}  // namespace corvalune::render
