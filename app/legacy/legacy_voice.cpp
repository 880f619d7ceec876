#include "app/legacy/legacy_voice.hpp"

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

// Samples of the voice filled at a time: every sounding partial adds its
// share of one stretch before the next stretch starts, so the stretch stays in
// the cache and each sample still sums its partials in partial order.
constexpr std::size_t kStretch = 512;

// One partial's phasor over four consecutive samples: lane j is the phasor at
// sample s + j, whose imaginary part is the sample. Four samples a step keep
// the processor's vector lanes full with one partial's independent lanes.
struct alignas(32) Quad {
    std::array<double, 4> re{};
    std::array<double, 4> im{};
};

// One partial's run through one damper segment.
struct Run {
    Quad q;
    double step_re = 0.0;  // the phasor's factor over four samples
    double step_im = 0.0;
    std::size_t stop = 0;  // first sample not played
    std::size_t index = 0;  // the partial's place in the note
};

// Adds `blocks` steps of four samples of the quad to out and advances it as
// many steps: (re, im) <- (re sr - im si, re si + im sr).
void play(double* out, Quad& q, double sr, double si, std::size_t blocks) {
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t j = 0; j < 4; ++j) {
            out[4 * b + j] += q.im[j];
            const double r = q.re[j] * sr - q.im[j] * si;
            q.im[j] = q.re[j] * si + q.im[j] * sr;
            q.re[j] = r;
        }
    }
}

// play with the same products, differences and sums, four lanes a vector.
__attribute__((target("avx2"))) void play_avx2(double* out, Quad& q, double sr, double si, std::size_t blocks) {
    __m256d re = _mm256_load_pd(q.re.data());
    __m256d im = _mm256_load_pd(q.im.data());
    const __m256d vr = _mm256_set1_pd(sr);
    const __m256d vi = _mm256_set1_pd(si);
    for (std::size_t b = 0; b < blocks; ++b) {
        _mm256_storeu_pd(out + 4 * b, _mm256_add_pd(_mm256_loadu_pd(out + 4 * b), im));
        const __m256d r = _mm256_sub_pd(_mm256_mul_pd(re, vr), _mm256_mul_pd(im, vi));
        im = _mm256_add_pd(_mm256_mul_pd(re, vi), _mm256_mul_pd(im, vr));
        re = r;
    }
    _mm256_store_pd(q.re.data(), re);
    _mm256_store_pd(q.im.data(), im);
}

// z times (wr, wi), the rotation every path shares.
void turn(double& re, double& im, double wr, double wi) {
    const double r = re * wr - im * wi;
    im = re * wi + im * wr;
    re = r;
}

// Sums the partials into out over every segment. Each partial's phasor (re,
// im) starts at amplitude x (cos phase, sin phase) and carries over from
// segment to segment, turning once per sample played by e^(-d / rate) at the
// partial's angle per sample, so phase and decay run on without a break.
void add_partials(std::span<double> out, std::span<const Partial> partials, std::span<const std::size_t> last,
                  std::span<const DamperSegment> segments, double rate) {
    const bool avx2 = cpu::use_avx2();
    std::vector<double> re(partials.size());
    std::vector<double> im(partials.size());
    std::vector<double> cw(partials.size());
    std::vector<double> sw(partials.size());
    for (std::size_t k = 0; k < partials.size(); ++k) {
        const Partial& p = partials[k];
        dm::sincos(2.0 * std::numbers::pi * p.freq / rate, sw[k], cw[k]);
        double s = 0.0;
        double c = 0.0;
        dm::sincos(p.phase, s, c);
        re[k] = p.amp * c;
        im[k] = p.amp * s;
    }
    std::vector<Run> runs;
    runs.reserve(partials.size());
    for (const DamperSegment& seg : segments) {
        const std::size_t a = rounded(seg.begin, rate);
        const std::size_t b = rounded(seg.end, rate);
        runs.clear();
        std::size_t end = a;
        for (std::size_t k = 0; k < partials.size(); ++k) {
            const std::size_t stop = std::min({b, last[k], out.size()});
            if (a >= stop) continue;
            const double g = dm::exp(-decay_of(partials[k], seg) / rate);
            const double wr = g * cw[k];
            const double wi = g * sw[k];
            Run run;
            run.q.re[0] = re[k];
            run.q.im[0] = im[k];
            for (std::size_t j = 1; j < 4; ++j) {
                run.q.re[j] = run.q.re[j - 1];
                run.q.im[j] = run.q.im[j - 1];
                turn(run.q.re[j], run.q.im[j], wr, wi);
            }
            double r2 = wr;
            double i2 = wi;
            turn(r2, i2, wr, wi);
            run.step_re = r2;
            run.step_im = i2;
            turn(run.step_re, run.step_im, r2, i2);
            run.stop = stop;
            run.index = k;
            runs.push_back(run);
            end = std::max(end, stop);
        }
        // Stretches start at a, so every stretch but a run's last is whole
        // steps of four.
        for (std::size_t from = a; from < end; from += kStretch) {
            for (Run& run : runs) {
                if (run.stop <= from) continue;
                const std::size_t to = std::min(from + kStretch, run.stop);
                const std::size_t blocks = (to - from) / 4;
                if (avx2) {
                    play_avx2(out.data() + from, run.q, run.step_re, run.step_im, blocks);
                } else {
                    play(out.data() + from, run.q, run.step_re, run.step_im, blocks);
                }
                const std::size_t rest = to - from - 4 * blocks;
                for (std::size_t j = 0; j < rest; ++j) out[from + 4 * blocks + j] += run.q.im[j];
                if (to == run.stop) {
                    // The phasor where the run stopped: lane `rest` of this step.
                    re[run.index] = run.q.re[rest];
                    im[run.index] = run.q.im[rest];
                }
            }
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
    std::vector<double> scratch;
    return render_voice(spec, segments, rate, seed, scratch);
}

std::vector<float> render_voice(const NoteSpec& spec, std::span<const DamperSegment> segments, double rate,
                                std::uint64_t seed, std::vector<double>& out) {
    const std::span<const Partial> partials = spec.partials;
    std::vector<std::size_t> last(partials.size());
    double longest = partials.empty() ? 0.0 : -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < partials.size(); ++j) {
        const double end = partial_end(partials[j], segments);
        longest = num::max(longest, end);
        // An end at or below 0, minus infinity or not a number: no samples.
        last[j] = frames(end, rate);
    }
    out.assign(frames(longest, rate) + 1, 0.0);

    add_partials(out, partials, last, segments, rate);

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
