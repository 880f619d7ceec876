/*
 * Renders the microphone mix: Mics::create turns six knobs into a list of microphones, each with
 * its own lane weights, filter stages, width and, for the room one, seeded early reflections, and
 * Mics::process runs every block through them. Per block the seven lanes are weighted into each
 * microphone's scratch pair, the filters of all microphones run stage by stage as batched biquad
 * jobs, and each pair is widened, given its reflections and added to the output with its
 * normalised gain. The summed output then gets the overall width and the presence filter. Biquads
 * run eight at a time in AVX2 lanes when the CPU allows, else one after another with the same
 * arithmetic.
 */
#include "engine/dsp/mics.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/dsp/cookbook.hpp"
#include "engine/util/cpu.hpp"
#include "engine/util/dmath.hpp"
#include "engine/util/fatal.hpp"
#include "engine/util/random.hpp"
#include "engine/util/silence.hpp"

namespace corvalune::stream {
namespace {

// Eight f32 values fill one 256-bit register, so this is the batch size of run_jobs and the lane
// count of run_lanes_avx2.
constexpr std::size_t kLanes = 8;
constexpr std::uint64_t kEarlySalt = 0x162086CF;
constexpr float kPlayerTrim = 1.0715192556381226f;   // +0.6 dB
constexpr float kAmbientTrim = 0.7852356433868408f;  // -2.1 dB

// Narrows the cookbook coefficients to f32 and leaves both states at 0, so a new filter starts
// resting.
Biquad biquad(const cookbook::Coeffs& c) {
    Biquad q;
    q.b0 = static_cast<float>(c.b0);
    q.b1 = static_cast<float>(c.b1);
    q.b2 = static_cast<float>(c.b2);
    q.a1 = static_cast<float>(c.a1);
    q.a2 = static_cast<float>(c.a2);
    return q;
}

// Two filters with the same coefficients but separate states, one per channel.
std::array<Biquad, 2> stereo(const cookbook::Coeffs& c) { return {biquad(c), biquad(c)}; }

// Runs the jobs: on the vector path eight at a time, else one after another.
void run_jobs(std::span<const BiquadJob> jobs) {
    // Jobs go in batches of at most eight and the last batch holds the remainder: 6 jobs make one
    // batch of 6, leaving two idle lanes.
    if (cpu::use_avx2()) {
        for (std::size_t at = 0; at < jobs.size(); at += kLanes) {
            run_lanes_avx2(jobs.subspan(at, std::min(kLanes, jobs.size() - at)));
        }
    } else {
        for (const BiquadJob& job : jobs) run_biquad(*job.biquad, job.buffer);
    }
}

// Mid/side scaling of one stereo pair: width 0 folds to mono, 2 doubles the side.
void widen(std::span<float> left, std::span<float> right, float width) {
    // Example: L = 1, R = 0 at width 0 gives 0.5 on both sides; at width 2 the side doubles to 1,
    // giving L = 1.5 and R = -0.5.
    for (std::size_t i = 0; i < left.size(); ++i) {
        const float mid = (left[i] + right[i]) * 0.5f;
        const float side = ((left[i] - right[i]) * 0.5f) * width;
        left[i] = mid + side;
        right[i] = mid - side;
    }
}

// The fourteen taps come only from the seed and the rate, so equal inputs give equal reflections.
// All work space is sized here, so Early::process never allocates. Each tap makes five draws in a
// fixed order, and reordering them would change every tap for a given seed.
Early early_reflections(double rate, std::uint64_t seed, std::size_t block) {
    Early e;
    SplitMix64 rng(seed ^ (kGolden + kEarlySalt));
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < e.taps.size(); ++i) {
        const double u1 = rng.uniform();
        const double u2 = rng.uniform();
        const double u3 = rng.uniform();
        const double u4 = rng.uniform();
        const double u5 = rng.uniform();
        // Spread over 7..45 ms, falling with a 30 ms time constant.
        const double t = ((u1 + static_cast<double>(i)) * 0.038) / 14.0 + 0.007;
        // Example: at 7 ms the gain is 0.42·e^(-0.233) ≈ 0.333, and at 45 ms it is 0.42·e^(-1.5) ≈
        // 0.094.
        const double g = dm::exp(t / -0.03) * 0.42;
        // Each side scales the gain by its own factor in 0.6..1.4, and u2 and u4 pick the two
        // signs independently, so the left and right reflections differ.
        const double left = g * (0.6 + 0.8 * u3);
        const double right = g * (0.6 + 0.8 * u5);
        EarlyTap& tap = e.taps[i];
        // Truncated to whole samples: 45 ms at 48 kHz gives 2160.
        tap.delay = static_cast<std::uint64_t>(t * rate);
        tap.left = static_cast<float>(u2 < 0.5 ? -left : left);
        tap.right = static_cast<float>(u4 < 0.5 ? -right : right);
        largest = std::max(largest, tap.delay);
    }
    // A largest delay of 2160 gives a 4096-sample line. Setting zeros to the line length marks the
    // fresh line as empty, so silent blocks are skipped from the start.
    e.line.assign(delay_line_length(largest), 0.0f);
    e.zeros = e.line.size();
    e.reach = static_cast<std::size_t>(largest);
    // Holds reach samples of the line's tail followed by up to block new samples; Mics::process
    // keeps n within block.
    e.history.assign(e.reach + block, 0.0f);
    e.sum_left.assign(block, 0.0f);
    e.sum_right.assign(block, 0.0f);
    return e;
}

}  // namespace

void Early::process(std::span<const float> mid, std::span<float> left, std::span<float> right) {
    Early& e = *this;
    const std::size_t n = mid.size();
    // The line length is a power of two, so & mask wraps an index. It also divides 2^64, so when
    // position - reach wraps below zero in unsigned arithmetic the masked index still lands on the
    // right slot.
    const std::uint64_t mask = e.line.size() - 1;
    // Nothing left in the line and nothing coming in: the reflections are silent.
    if (e.zeros >= e.line.size() && is_silent(mid)) {
        // The line is not written and zeros keeps its value, which is still at least the line
        // length.
        e.position += n;
        return;
    }
    // The line's last `reach` samples and the new block side by side, so every
    // tap reads a straight run and the tap sums vectorise across samples. Each
    // sample still sums its taps in tap order.
    const std::size_t reach = e.reach;
    float* h = e.history.data();
    // h[j] is the sample written reach - j samples before this block. For a tap of delay d, x[i] =
    // h[reach + i - d] reads the old line while i < d and the new block after that.
    for (std::size_t j = 0; j < reach; ++j) h[j] = e.line[(e.position - reach + j) & mask];
    std::copy(mid.begin(), mid.end(), h + reach);
    float* __restrict sl = e.sum_left.data();
    float* __restrict sr = e.sum_right.data();
    std::fill_n(sl, n, 0.0f);
    std::fill_n(sr, n, 0.0f);
    for (const EarlyTap& tap : e.taps) {
        // Every delay is at most reach, so x never points before the start of history.
        const float* __restrict x = h + reach - tap.delay;
        const float gl = tap.left;
        const float gr = tap.right;
        for (std::size_t i = 0; i < n; ++i) {
            sl[i] += x[i] * gl;
            sr[i] += x[i] * gr;
        }
    }
    // Each tap sum is finished before it is added, so every output sample is left + (its tap sum),
    // rounded in that order.
    for (std::size_t i = 0; i < n; ++i) {
        left[i] += sl[i];
        right[i] += sr[i];
    }
    // Counts this block's trailing zeros. A block ending in 10 zeros sets zeros to 10, and an
    // all-zero block adds n to the running count, so zeros >= line length shows the line holds
    // only zeros.
    std::size_t trailing = 0;
    while (trailing < n && mid[n - 1 - trailing] == 0.0f) ++trailing;
    e.zeros = trailing == n ? e.zeros + n : trailing;
    // Written only after history was copied, so overwriting these slots cannot disturb this
    // block's reads.
    for (std::size_t i = 0; i < n; ++i) e.line[(e.position + i) & mask] = mid[i];
    e.position += n;
}

namespace {

// One microphone channel: ((body + voice) + knock) + strings, weighted.
void mix_lanes(float* __restrict out, const float* __restrict voice, const float* __restrict body,
               const float* __restrict knock, const float* __restrict strings, float wb, float wk, float ws,
               std::size_t n) {
    // The parentheses fix the summing order, with voice at weight 1; another order would round
    // differently and change the output bits.
    for (std::size_t i = 0; i < n; ++i) out[i] = ((wb * body[i] + voice[i]) + wk * knock[i]) + ws * strings[i];
}

}  // namespace

// The states live in locals during the loop and are stored back once, so the next call continues
// the recursion. Afterwards the filter counts as resting only if both states are exactly 0.
void run_biquad(Biquad& q, std::span<float> x) {
    float s1 = q.s1, s2 = q.s2;
    for (float& v : x) {
        const float in = v;
        const float y = q.b0 * in + s1;
        s1 = s2 + (q.b1 * in - q.a1 * y);
        s2 = q.b2 * in - q.a2 * y;
        v = y;
    }
    q.s1 = s1;
    q.s2 = s2;
}

namespace {

// 8x8 transpose of f32 rows held in eight registers.
__attribute__((target("avx2"), always_inline)) inline void transpose8(__m256 r[8]) {
    // The unpacks interleave pairs of rows within each 128-bit half, the shuffles with 0x44 and
    // 0xEE gather the low and high element pairs, and permute2f128 joins the low halves (0x20) or
    // the high halves (0x31). After this, r[k] holds element k of every former row.
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight biquads, one per lane.
struct VecBiquad {
    __m256 b0, b1, b2, a1, a2, s1, s2;

    // One sample of every lane, in place.
    __attribute__((target("avx2"), always_inline)) void step(__m256& x) {
        const __m256 y = _mm256_add_ps(_mm256_mul_ps(b0, x), s1);
        s1 = _mm256_add_ps(s2, _mm256_sub_ps(_mm256_mul_ps(b1, x), _mm256_mul_ps(a1, y)));
        s2 = _mm256_sub_ps(_mm256_mul_ps(b2, x), _mm256_mul_ps(a2, y));
        x = y;
    }
};

}  // namespace

// Lane j filters job j. Eight samples of every buffer are loaded as rows,
// transposed so that each register holds one sample of all eight jobs, run
// through the recursion (separate multiplies and adds, in the plain order, so
// every lane rounds exactly as run_biquad does), and transposed back.
__attribute__((target("avx2"))) void run_lanes_avx2(std::span<const BiquadJob> jobs) {
    // Only the first eight jobs are taken, and n is the shortest buffer.
    const std::size_t count = std::min(jobs.size(), kLanes);
    if (count == 0) return;
    std::size_t n = jobs[0].buffer.size();
    for (std::size_t j = 1; j < count; ++j) n = std::min(n, jobs[j].buffer.size());

    // Packed into aligned arrays so _mm256_load_ps fills one register per coefficient and state,
    // with lane j taken from job j. The zero initialisation gives the unused lanes b0 = 0 and zero
    // states.
    alignas(32) float b0[kLanes] = {}, b1[kLanes] = {}, b2[kLanes] = {}, a1[kLanes] = {}, a2[kLanes] = {};
    alignas(32) float s1[kLanes] = {}, s2[kLanes] = {};
    for (std::size_t j = 0; j < count; ++j) {
        const Biquad& q = *jobs[j].biquad;
        b0[j] = q.b0;
        b1[j] = q.b1;
        b2[j] = q.b2;
        a1[j] = q.a1;
        a2[j] = q.a2;
        s1[j] = q.s1;
        s2[j] = q.s2;
    }
    const __m256 vb0 = _mm256_load_ps(b0), vb1 = _mm256_load_ps(b1), vb2 = _mm256_load_ps(b2);
    const __m256 va1 = _mm256_load_ps(a1), va2 = _mm256_load_ps(a2);
    const __m256 vs1 = _mm256_load_ps(s1), vs2 = _mm256_load_ps(s2);

    VecBiquad v{vb0, vb1, vb2, va1, va2, vs1, vs2};

    // Idle lanes filter zeros with zero coefficients.
    __m256 rows[kLanes];
    std::size_t i = 0;
    // Each pass loads samples i..i+7 of buffer j as row j. After the transpose, rows[k] is sample
    // i+k of every job, and the rows are stepped in time order k = 0..7 before being transposed
    // back. Example: n = 100 takes 12 full passes covering 96 samples, leaving 4.
    for (; i + kLanes <= n; i += kLanes) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            rows[j] = j < count ? _mm256_loadu_ps(jobs[j].buffer.data() + i) : _mm256_setzero_ps();
        }
        transpose8(rows);
        for (std::size_t k = 0; k < kLanes; ++k) v.step(rows[k]);
        transpose8(rows);
        for (std::size_t j = 0; j < count; ++j) _mm256_storeu_ps(jobs[j].buffer.data() + i, rows[j]);
    }
    // The last few samples through a padded block.
    alignas(32) float block[kLanes][kLanes];
    // Runs at most once, since fewer than eight samples remain. With n = 100, len = 4: the block
    // is padded with zeros, only rows 0..3 are stepped so the padding never reaches the states,
    // and only the 4 real samples are copied back.
    for (; i < n; i += kLanes) {
        const std::size_t len = std::min(kLanes, n - i);
        for (std::size_t j = 0; j < kLanes; ++j) {
            for (std::size_t k = 0; k < kLanes; ++k) block[j][k] = j < count && k < len ? jobs[j].buffer[i + k] : 0.0f;
            rows[j] = _mm256_load_ps(block[j]);
        }
        transpose8(rows);
        for (std::size_t k = 0; k < len; ++k) v.step(rows[k]);
        transpose8(rows);
        for (std::size_t j = 0; j < count; ++j) {
            _mm256_store_ps(block[j], rows[j]);
            for (std::size_t k = 0; k < len; ++k) jobs[j].buffer[i + k] = block[j][k];
        }
    }

    // The states go back into each job's Biquad, so the next block continues the recursion on
    // either path.
    _mm256_store_ps(s1, v.s1);
    _mm256_store_ps(s2, v.s2);
    for (std::size_t j = 0; j < count; ++j) {
        jobs[j].biquad->s1 = s1[j];
        jobs[j].biquad->s2 = s2[j];
    }
}

std::size_t delay_line_length(std::uint64_t largest_delay) {
    // Strictly longer than the largest delay: a largest delay of 4095 gives 4096, and 4096 gives
    // 8192.
    return std::bit_ceil(static_cast<std::size_t>(largest_delay) + 1);
}

std::optional<Mics> Mics::create(const Params& params, double rate, std::size_t block, std::uint64_t seed) {
    const double inside = knob(params, "mic_inside");
    const double player = knob(params, "mic_player");
    const double side = knob(params, "mic_side");
    const double ambient = knob(params, "mic_ambient");
    const double width = knob(params, "mic_width");
    const double presence = knob(params, "presence");
    // With only the side microphone on, it has unit weights, no filters and width 1, and norm is
    // 1/side, so the mix would be the plain lane sum at about unit gain.
    if (side > 0.0 && inside == 0.0 && player == 0.0 && ambient == 0.0 && width == 1.0 && presence == 0.0) {
        return std::nullopt;
    }

    Mics m;
    // Microphones are pushed in the order inside, player, side, ambient, so there are at most
    // four. At two channels each, one filter stage gives at most eight jobs, which is what the job
    // array in process holds.
    if (inside > 0.0) {
        Mic mic;
        mic.gain = static_cast<float>(inside);
        mic.body_weight = 0.4f;
        mic.knock_weight = 2.0f;
        mic.strings_weight = 1.4f;
        mic.width = 1.4f;
        mic.filters = {stereo(cookbook::high_shelf(3000, 4, rate)), stereo(cookbook::low_shelf(220, -3, rate))};
        m.mics_.push_back(std::move(mic));
    }
    if (player > 0.0) {
        Mic mic;
        mic.gain = static_cast<float>(player) * kPlayerTrim;
        mic.body_weight = 0.8f;
        mic.knock_weight = 1.0f;
        mic.strings_weight = 1.1f;
        mic.width = 0.8f;
        mic.filters = {stereo(cookbook::high_shelf(4000, -1.5, rate)), stereo(cookbook::peak(400, 0.8, 1, rate))};
        m.mics_.push_back(std::move(mic));
    }
    // Keeps the defaults: unit weights, no filters and width 1.
    if (side > 0.0) {
        Mic mic;
        mic.gain = static_cast<float>(side);
        m.mics_.push_back(std::move(mic));
    }
    if (ambient > 0.0) {
        Mic mic;
        mic.gain = static_cast<float>(ambient) * kAmbientTrim;
        mic.body_weight = 1.6f;
        mic.knock_weight = 0.5f;
        mic.strings_weight = 1.5f;
        mic.width = 0.6f;
        mic.filters = {stereo(cookbook::high_shelf(2500, -6, rate)), stereo(cookbook::low_shelf(150, 1.5, rate))};
        mic.early = early_reflections(rate, seed, block);
        m.mics_.push_back(std::move(mic));
    }

    // Example: inside 1 and ambient 0.5 give a total of 1.5 and norm 0.667, so the gains become
    // 0.667 and 0.5·0.785·0.667 ≈ 0.262. A total of 0 or below sets norm to 0, which silences
    // every microphone.
    const double total = ((inside + player) + side) + ambient;
    m.norm_ = total > 0.0 ? static_cast<float>(1.0 / total) : 0.0f;
    m.width_ = static_cast<float>(width);
    if (presence != 0.0) m.presence_ = stereo(cookbook::peak(2500, 0.7, presence, rate));

    m.block_ = block;
    m.mid_.assign(block, 0.0f);
    m.scratch_.resize(m.mics_.size());
    // One block-long pair per microphone, in the same order as mics_, so process never allocates.
    for (auto& pair : m.scratch_) pair = {std::vector<float>(block, 0.0f), std::vector<float>(block, 0.0f)};
    return m;
}

void Mics::process(const Lanes& lanes, std::span<float> left, std::span<float> right) {
    const std::size_t n = left.size();
    // Scratch, mid_ and the reflections' history are all sized to block, so a longer output stops
    // here.
    if (n > block_ || right.size() < n) fatal("microphone mix: output longer than its block");
    for (const auto& lane : lanes)
        if (lane.size() < n) fatal("microphone mix: a lane shorter than the output");
    // The binding is by position, so it must follow the Lanes order; the single knock lane feeds
    // both sides.
    const auto [voice_l, voice_r, body_l, body_r, knock, strings_l, strings_r] = lanes;

    // Cleared first because every microphone adds into the output.
    std::fill_n(left.begin(), n, 0.0f);
    std::fill_n(right.begin(), n, 0.0f);

    for (std::size_t m = 0; m < mics_.size(); ++m) {
        const Mic& mic = mics_[m];
        const float wb = mic.body_weight, wk = mic.knock_weight, ws = mic.strings_weight;
        mix_lanes(scratch_[m][0].data(), voice_l.data(), body_l.data(), knock.data(), strings_l.data(), wb, wk, ws, n);
        mix_lanes(scratch_[m][1].data(), voice_r.data(), body_r.data(), knock.data(), strings_r.data(), wb, wk, ws, n);
    }

    // Stage by stage, the filters of all microphones together; a resting
    // filter over silence stays resting.
    std::array<BiquadJob, 8> jobs;
    // Stage 0 gathers the first filter of every microphone, stage 1 the second, and the loop ends
    // at the first stage no microphone has. Stages run in order because each filters the previous
    // one's output.
    for (std::size_t stage = 0;; ++stage) {
        std::size_t count = 0;
        bool any = false;
        for (std::size_t m = 0; m < mics_.size(); ++m) {
            if (stage >= mics_[m].filters.size()) continue;
            any = true;
            for (std::size_t c = 0; c < 2; ++c) {
                Biquad& q = mics_[m].filters[stage][c];
                const std::span<float> buffer(scratch_[m][c].data(), n);
                if (q.resting() && is_silent(buffer)) continue;
                jobs[count++] = {&q, buffer};
            }
        }
        if (!any) break;
        // count can be 0 when every filter rests over silence, and then nothing runs.
        run_jobs(std::span(jobs.data(), count));
    }

    for (std::size_t m = 0; m < mics_.size(); ++m) {
        Mic& mic = mics_[m];
        const std::span<float> l(scratch_[m][0].data(), n);
        const std::span<float> r(scratch_[m][1].data(), n);
        // Per microphone: widen first, then take reflections from the widened pair's mid and add
        // them to both sides, then apply the gain, so the reflections share that gain.
        if (mic.width != 1.0f) widen(l, r, mic.width);
        if (mic.early) {
            const std::span<float> mid(mid_.data(), n);
            for (std::size_t i = 0; i < n; ++i) mid[i] = (l[i] + r[i]) * 0.5f;
            mic.early->process(mid, l, r);
        }
        const float g = mic.gain * norm_;
        for (std::size_t i = 0; i < n; ++i) {
            left[i] += l[i] * g;
            right[i] += r[i] * g;
        }
    }

    // Only the first n frames are touched, even when the spans are longer.
    if (width_ != 1.0f) widen(left.first(n), right.first(n), width_);

    if (presence_) {
        std::array<BiquadJob, 2> finish;
        std::size_t count = 0;
        const std::array<std::span<float>, 2> out = {left.first(n), right.first(n)};
        for (std::size_t c = 0; c < 2; ++c) {
            Biquad& q = (*presence_)[c];
            if (q.resting() && is_silent(out[c])) continue;
            finish[count++] = {&q, out[c]};
        }
        run_jobs(std::span(finish.data(), count));
    }
}

// A microphone whose zeros counter already shows an all-zero line is skipped without a scan.
bool Mics::holding() const {
    for (const Mic& m : mics_) {
        if (!m.early || m.early->zeros >= m.early->line.size()) continue;
        for (const float x : m.early->line)
            if (!(std::fabs(x) <= 1e-9f)) return true;
    }
    return false;
}

}  // namespace corvalune::stream
