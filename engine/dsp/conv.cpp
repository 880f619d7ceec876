/*
 * Carries out the streaming convolution declared alongside it. The file holds complex
 * multiply-accumulate and dot-product kernels whose AVX2 and plain forms add in the same order, a
 * whole-block path (process), a sample-piece path (process_chunk) and an optional Late stage that
 * adds the tail of a long response. Both paths share one uniformly partitioned overlap-save delay
 * line, indexed by slot_, the ring position that takes the newest input spectrum. Per-slot silence
 * flags let the multiply-accumulate skip zero spectra, and acc_ is the spectral accumulator, kept
 * at zero while acc_live_ is false. In pieces mode each sample gets a direct dot product plus
 * pending_, which finish_block fills at every block boundary for the next block, while spread_to
 * paces the remaining partitions over the samples in between.
 */
#include "engine/dsp/conv.hpp"

#include <immintrin.h>

#include <algorithm>

#include "engine/util/cpu.hpp"
#include "engine/util/fatal.hpp"

namespace corvalune::stream::conv {
namespace {

bool any_sound(std::span<const float> x) {
    // NaN counts as sound: it is not equal to zero.
    return std::any_of(x.begin(), x.end(), [](float v) { return v != 0.0f; });
}

// Half-open address ranges intersect exactly when each starts before the other ends; an empty span
// overlaps nothing.
bool overlap(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || b.empty()) return false;
    return a.data() < b.data() + b.size() && b.data() < a.data() + a.size();
}

// Partition i of a response, zero-padded to twice its length and transformed.
void partition_spectrum(std::span<const float> response, std::size_t i, std::size_t len, std::vector<float>& time,
                        const fft::RealPlanF& plan, std::span<Bin> out) {
    // time holds 2*len samples, so clearing it first leaves the second half as zero padding. A
    // partition past the end of the response, where from equals to, yields an all-zero spectrum.
    // Example: 100 samples, len 64, i = 1 copies samples 64 to 99 and pads the rest.
    std::fill(time.begin(), time.end(), 0.0f);
    const std::size_t from = std::min(i * len, response.size());
    const std::size_t to = std::min(from + len, response.size());
    std::copy(response.begin() + static_cast<std::ptrdiff_t>(from), response.begin() + static_cast<std::ptrdiff_t>(to),
              time.begin());
    plan.forward(time, out);
}

// The 32 partial sums of dot(), folded in one fixed order. Inlined into the
// AVX2 twin as well.
[[gnu::always_inline]] inline float fold(const float* lanes) {
    float t[8];
    // Lane l of dot_plain corresponds to lane l % 8 of accumulator l / 8 in dot_avx2, so both
    // forms pass the same 32 sums through this same tree.
    for (int l = 0; l < 8; ++l) t[l] = (lanes[l] + lanes[l + 8]) + (lanes[l + 16] + lanes[l + 24]);
    return ((t[0] + t[4]) + (t[2] + t[6])) + ((t[1] + t[5]) + (t[3] + t[7]));
}

// The accumulator holds zeros whenever it is not live, so clearing a dead
// one is skipped.
void clear(std::vector<Bin>& acc, bool& live) {
    if (live) std::fill(acc.begin(), acc.end(), Bin(0.0f, 0.0f));
    live = false;
}

}  // namespace

// ---- kernels ----

void mac_plain(std::span<Bin> acc, std::span<const Bin> a, std::span<const Bin> b) {
    const std::size_t n = std::min({acc.size(), a.size(), b.size()});
    // std::complex<float> is laid out as an interleaved real and imaginary pair, so the bins are
    // walked as floats two at a time. Each product and each sum is rounded once, which is the
    // order the AVX2 form repeats.
    float* r = reinterpret_cast<float*>(acc.data());
    const float* x = reinterpret_cast<const float*>(a.data());
    const float* y = reinterpret_cast<const float*>(b.data());
    for (std::size_t i = 0; i < 2 * n; i += 2) {
        const float re = x[i] * y[i] - x[i + 1] * y[i + 1];
        const float im = x[i] * y[i + 1] + x[i + 1] * y[i];
        r[i] += re;
        r[i + 1] += im;
    }
}

__attribute__((target("avx2"))) void mac_avx2(std::span<Bin> acc, std::span<const Bin> a, std::span<const Bin> b) {
    const std::size_t n = std::min({acc.size(), a.size(), b.size()});
    float* r = reinterpret_cast<float*>(acc.data());
    const float* x = reinterpret_cast<const float*>(a.data());
    const float* y = reinterpret_cast<const float*>(b.data());
    std::size_t i = 0;
    // Each 256-bit register holds four bins. Bins left over when n is not a multiple of four take
    // the scalar loop after this one, which is written like mac_plain so the bits still match.
    for (; i + 4 <= n; i += 4) {
        const __m256 va = _mm256_loadu_ps(x + 2 * i);
        const __m256 vb = _mm256_loadu_ps(y + 2 * i);
        const __m256 are = _mm256_moveldup_ps(va);         // a.re a.re
        const __m256 aim = _mm256_movehdup_ps(va);         // a.im a.im
        const __m256 bswap = _mm256_permute_ps(vb, 0xB1);  // b.im b.re
        // (a.re b.re - a.im b.im, a.re b.im + a.im b.re): the plain twin's
        // products and sums, rounded the same way.
        const __m256 prod = _mm256_addsub_ps(_mm256_mul_ps(are, vb), _mm256_mul_ps(aim, bswap));
        _mm256_storeu_ps(r + 2 * i, _mm256_add_ps(_mm256_loadu_ps(r + 2 * i), prod));
    }
    for (; i < n; ++i) {
        const std::size_t j = 2 * i;
        const float re = x[j] * y[j] - x[j + 1] * y[j + 1];
        const float im = x[j] * y[j + 1] + x[j + 1] * y[j];
        r[j] += re;
        r[j + 1] += im;
    }
}

void mac(std::span<Bin> acc, std::span<const Bin> a, std::span<const Bin> b) {
    if (cpu::use_avx2()) {
        mac_avx2(acc, a, b);
    } else {
        mac_plain(acc, a, b);
    }
}

float dot_plain(std::span<const float> h, std::span<const float> x) {
    const std::size_t n = std::min(h.size(), x.size());
    float lanes[32] = {};
    std::size_t i = 0;
    // lanes[l] collects, in increasing order, the products whose index is congruent to l modulo
    // 32, which is what the four eight-wide accumulators of dot_avx2 hold.
    for (; i + 32 <= n; i += 32) {
        for (std::size_t l = 0; l < 32; ++l) lanes[l] += h[i + l] * x[i + l];
    }
    // The last n % 32 products land in lanes 0 to n % 32 - 1, matching the tail of dot_avx2.
    for (std::size_t l = 0; i + l < n; ++l) lanes[l] += h[i + l] * x[i + l];
    return fold(lanes);
}

__attribute__((target("avx2"))) float dot_avx2(std::span<const float> h, std::span<const float> x) {
    const std::size_t n = std::min(h.size(), x.size());
    const float* p = h.data();
    const float* q = x.data();
    __m256 s0 = _mm256_setzero_ps();
    __m256 s1 = _mm256_setzero_ps();
    __m256 s2 = _mm256_setzero_ps();
    __m256 s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(p + i), _mm256_loadu_ps(q + i)));
        s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(p + i + 8), _mm256_loadu_ps(q + i + 8)));
        s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_loadu_ps(p + i + 16), _mm256_loadu_ps(q + i + 16)));
        s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(p + i + 24), _mm256_loadu_ps(q + i + 24)));
    }
    // Storing s0 to s3 in order places accumulator k, lane j at lanes[8k + j], the layout fold
    // expects.
    alignas(32) float lanes[32];
    _mm256_store_ps(lanes, s0);
    _mm256_store_ps(lanes + 8, s1);
    _mm256_store_ps(lanes + 16, s2);
    _mm256_store_ps(lanes + 24, s3);
    for (std::size_t l = 0; i + l < n; ++l) lanes[l] += p[i + l] * q[i + l];
    // Leave no dirty upper halves behind for the plain code that follows.
    _mm256_zeroupper();
    return fold(lanes);
}

float dot(std::span<const float> h, std::span<const float> x) {
    return cpu::use_avx2() ? dot_avx2(h, x) : dot_plain(h, x);
}

// ---- Late ----

Late::Late(std::span<const float> response, std::size_t block, unsigned phase)
    : period_(8 * block),
      count_(std::max<std::size_t>(1, (response.size() + 8 * block - 1) / (8 * block))),
      plan_(&fft::real_f(16 * block)),
      parts_(count_ * (period_ + 1)),
      delay_(count_ * (period_ + 1)),
      slot_silent_(count_, 1),
      older_(period_, 0.0f),
      newer_(period_, 0.0f),
      filling_(period_, 0.0f),
      out_now_(period_, 0.0f),
      out_next_(period_, 0.0f),
      time_(2 * period_, 0.0f),
      acc_(period_ + 1) {
    // Each partition is P samples, padded to 2P for the 2P-point plan. count_ is the tail length
    // in periods, rounded up: a 20-block tail with b = 64 gives P = 512 and three partitions.
    for (std::size_t i = 0; i < count_; ++i) partition_spectrum(response, i, period_, time_, *plan_, spectrum(parts_, i));
    std::fill(time_.begin(), time_.end(), 0.0f);
    // The work window covers three quarters of the period and moves by a
    // sixteenth per phase step, so the convolvers of one room take their
    // large transforms in different blocks.
    const std::size_t k = phase & 3u;
    // Example: b = 64 gives P = 512, q = 16, h = 32. Phase 0 works over [16, 400) and phase 3 over
    // [112, 496), each 384 samples long.
    const std::size_t q = period_ / 32;
    const std::size_t h = period_ / 16;
    work_start_ = q + k * h;
    work_end_ = period_ - q - (3 - k) * h;
}

void Late::run(std::span<const float> input, std::span<float> output) {
    const std::size_t len = input.size();
    std::size_t done = 0;
    while (done < len) {
        // Pieces never cross a period boundary, so each one lands wholly in filling_ and reads
        // wholly from out_now_, the output computed during the previous period.
        const std::size_t piece = std::min(len - done, period_ - position_);
        const auto in = input.subspan(done, piece);
        const auto out = output.subspan(done, piece);
        std::copy(in.begin(), in.end(), filling_.begin() + static_cast<std::ptrdiff_t>(position_));
        if (filling_silent_ && any_sound(in)) filling_silent_ = false;
        if (!now_silent_) {
            for (std::size_t j = 0; j < piece; ++j) out[j] += out_now_[position_ + j];
        }
        position_ += piece;
        // At the boundary, steps(period_) completes whatever multiplies and inverse remain before
        // next_block hands out_next_ over. The following steps(position_) then paces work for the
        // position reached, which after a rollover is zero.
        if (position_ == period_) {
            steps(period_);
            next_block();
        }
        steps(position_);
        done += piece;
    }
}

void Late::skip(std::size_t k) {
    while (k > 0) {
        const std::size_t piece = std::min(k, period_ - position_);
        // Zeros are written so that filling_ still holds silence when it later becomes the newer
        // period. No transforms run here.
        std::fill_n(filling_.begin() + static_cast<std::ptrdiff_t>(position_), piece, 0.0f);
        position_ += piece;
        k -= piece;
        if (position_ == period_) next_block();
    }
}

void Late::steps(std::size_t a) {
    // Once per period, when the position first reaches work_start_, the input window [older,
    // newer] of 2P samples is transformed into the current slot. If both halves are silent, the
    // slot is flagged instead, and live_slots_ keeps the count of unflagged slots for idle().
    if (!taken_in_) {
        if (a < work_start_) return;
        if (older_silent_ && newer_silent_) {
            if (!slot_silent_[slot_]) {
                slot_silent_[slot_] = 1;
                --live_slots_;
            }
        } else {
            std::copy(older_.begin(), older_.end(), time_.begin());
            std::copy(newer_.begin(), newer_.end(), time_.begin() + static_cast<std::ptrdiff_t>(period_));
            plan_->forward(time_, spectrum(delay_, slot_));
            if (slot_silent_[slot_]) {
                slot_silent_[slot_] = 0;
                ++live_slots_;
            }
        }
        taken_in_ = true;
    }
    // target is the share of partitions due by position a, rounded down: with three partitions,
    // window [16, 400) and a = 208, 3*192/384 gives 1. At or after work_end_, all partitions are
    // due.
    const std::size_t target =
        a >= work_end_ ? count_ : count_ * (a - work_start_) / (work_end_ - work_start_);
    while (progress_ < target) {
        // Partition p meets the slot written p periods ago, stepping back around the ring from
        // slot_.
        const std::size_t s = (count_ + slot_ - progress_) % count_;
        if (!slot_silent_[s]) {
            mac(acc_, spectrum(parts_, progress_), spectrum(delay_, s));
            acc_live_ = true;
        }
        ++progress_;
    }
    if (inverse_done_ || a < work_end_) return;
    if (acc_live_) {
        // Bins 0 and P are the DC and Nyquist terms of a real signal, so their imaginary parts are
        // cleared before the real inverse.
        acc_[0].imag(0.0f);
        acc_[period_].imag(0.0f);
        plan_->inverse(acc_, time_);
        const float scale = 1.0f / static_cast<float>(2 * period_);
        // Overlap-save keeps only the second half; the first P samples of the 2P-point result
        // carry circular wrap. out_next_ plays in the period after this one, and its newest input
        // half is the period before this one, so the stage lags its input by two periods, which is
        // 16 blocks.
        for (std::size_t j = 0; j < period_; ++j) out_next_[j] = time_[period_ + j] * scale;
        next_silent_ = false;
        std::fill(acc_.begin(), acc_.end(), Bin(0.0f, 0.0f));
        acc_live_ = false;
    } else if (!next_silent_) {
        std::fill(out_next_.begin(), out_next_.end(), 0.0f);
        next_silent_ = true;
    }
    inverse_done_ = true;
}

void Late::next_block() {
    // The three input buffers rotate without copying, and their silence flags follow them.
    // filling_ starts the new period counted as silent until run sees sound.
    std::swap(older_, newer_);  // older takes newer
    std::swap(newer_, filling_);  // newer takes filling; filling reuses the old older
    older_silent_ = newer_silent_;
    newer_silent_ = filling_silent_;
    filling_silent_ = true;
    // The output made during the period just ended becomes the one played during the next.
    std::swap(out_now_, out_next_);
    std::swap(now_silent_, next_silent_);
    // Advancing slot_ makes the oldest slot the one the next window overwrites.
    slot_ = (slot_ + 1) % count_;
    taken_in_ = false;
    inverse_done_ = false;
    progress_ = 0;
    position_ = 0;
}

bool Late::idle() const {
    return live_slots_ == 0 && older_silent_ && newer_silent_ && filling_silent_ && now_silent_ && next_silent_ &&
           !acc_live_;
}

void Late::rest() {
    // Only the signal is cleared; slot_, position_ and the work progress keep their values, so the
    // period clock runs on.
    std::fill(slot_silent_.begin(), slot_silent_.end(), 1);
    live_slots_ = 0;
    for (auto* v : {&older_, &newer_, &filling_, &out_now_, &out_next_}) std::fill(v->begin(), v->end(), 0.0f);
    older_silent_ = newer_silent_ = filling_silent_ = now_silent_ = next_silent_ = true;
    std::fill(acc_.begin(), acc_.end(), Bin(0.0f, 0.0f));
    acc_live_ = false;
}

// ---- Convolver ----

Convolver::Convolver(std::span<const float> response, std::size_t block)
    : block_(block),
      count_(block == 0 ? 0 : std::max<std::size_t>(1, (response.size() + block - 1) / block)),
      plan_(nullptr),
      zero_run_(block) {
    // count_ is computed before this check, so a block of 0 sets it to 0 rather than dividing by
    // zero.
    if (block == 0) fatal("a convolver was asked for with a block of 0 samples");
    plan_ = &fft::real_f(2 * block_);
    parts_.resize(count_ * (block_ + 1));
    delay_.resize(count_ * (block_ + 1));
    slot_silent_.assign(count_, 1);
    previous_.assign(block_, 0.0f);
    time_.assign(2 * block_, 0.0f);
    acc_.resize(block_ + 1);
    head_.assign(block_, 0.0f);
    history_.assign(2 * block_, 0.0f);
    filling_.assign(block_, 0.0f);
    pending_.assign(block_, 0.0f);
    for (std::size_t i = 0; i < count_; ++i) partition_spectrum(response, i, block_, time_, *plan_, spectrum(parts_, i));
    std::fill(time_.begin(), time_.end(), 0.0f);
    // head_[i] = response[b - 1 - i], so the newest sample of a b-long window, at its end, meets
    // response[0]. For a response shorter than b, the leading entries, which meet the oldest
    // samples, stay zero.
    for (std::size_t i = 0; i < block_; ++i) {
        const std::size_t at = block_ - 1 - i;
        head_[i] = at < response.size() ? response[at] : 0.0f;
    }
}

Convolver Convolver::with_late(std::span<const float> response, std::size_t block, unsigned phase) {
    if (block == 0) fatal("a convolver was asked for with a block of 0 samples");
    // Below 24 blocks, the tail after the 16-block head would be shorter than the 8 blocks of one
    // Late period.
    if (response.size() < 24 * block) return Convolver(response, block);
    // The head covers the first 16 blocks; the late stage's output for a
    // period comes from input at least two periods (16 blocks) old.
    Convolver c(response.first(16 * block), block);
    c.late_ = std::make_unique<Late>(response.subspan(16 * block), block, phase);
    return c;
}

void Convolver::take_in(std::span<const float> current, bool silent) {
    // With this block and the previous one both silent, the 2b window is all zero, so the slot is
    // flagged rather than transformed. previous_ holds zeros whenever previous_silent_ is set, so
    // skipping its update loses nothing.
    if (silent && previous_silent_) {
        slot_silent_[slot_] = 1;
        return;
    }
    previous_silent_ = silent;
    // The window is the previous block followed by the current one, the overlap-save input for a
    // 2b-point transform.
    std::copy(previous_.begin(), previous_.end(), time_.begin());
    std::copy(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(block_),
              time_.begin() + static_cast<std::ptrdiff_t>(block_));
    std::copy(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(block_), previous_.begin());
    plan_->forward(time_, spectrum(delay_, slot_));
    slot_silent_[slot_] = 0;
}

void Convolver::add(std::size_t partition, std::size_t slot) {
    if (slot_silent_[slot]) return;
    mac(acc_, spectrum(parts_, partition), spectrum(delay_, slot));
    acc_live_ = true;
}

void Convolver::inverse_into(std::span<float> out) {
    acc_[0].imag(0.0f);
    acc_[block_].imag(0.0f);
    plan_->inverse(acc_, time_);
    const float scale = 1.0f / static_cast<float>(2 * block_);
    // As in Late::steps, only the second half is valid; the first b samples carry circular wrap.
    for (std::size_t j = 0; j < block_; ++j) out[j] = time_[block_ + j] * scale;
}

void Convolver::process(std::span<const float> input, std::span<float> output) {
    if (input.size() < block_ || output.size() < block_) fatal("a convolver was given less than one block");
    const auto in = input.first(block_);
    const auto out = output.first(block_);
    if (overlap(in, out)) fatal("a convolver's input and output overlap");
    bool run = true;
    bool silent = false;
    if (any_sound(in)) {
        // Sound refills ring_ to n + 1 blocks. The first silent block still carries the last sound
        // in previous_, and n more flag every slot silent, after which the output is zero and the
        // work is skipped.
        ring_ = count_ + 1;
    } else if (ring_ > 0) {
        --ring_;
        silent = true;
    } else {
        std::fill(out.begin(), out.end(), 0.0f);
        run = false;
    }
    if (run) {
        take_in(in, silent);
        clear(acc_, acc_live_);
        // Partition i meets the input of i blocks ago. take_in has just written slot_, which
        // advances afterwards.
        for (std::size_t i = 0; i < count_; ++i) add(i, (count_ + slot_ - i) % count_);
        slot_ = (slot_ + 1) % count_;
        if (acc_live_) {
            inverse_into(out);
        } else {
            std::fill(out.begin(), out.end(), 0.0f);
        }
    }
    // The late stage runs last because the head assigns out rather than adding to it.
    if (late_) late_->run(in, out);
}

void Convolver::spread_to(std::size_t target) {
    // Partition j >= 2 meets the input of j - 1 blocks ago; its product is due
    // with the output computed at the end of this block.
    while (progress_ < target) {
        add(progress_ + 2, (count_ - 1 - progress_ + slot_) % count_);
        ++progress_;
    }
}

void Convolver::finish_block() {
    const std::size_t n = count_;
    // Any of partitions 2 to n - 1 that spreading has not reached yet are finished now, so that
    // all of them are in acc_ before the inverse below.
    if (ring_ > 0) spread_to(n >= 2 ? n - 2 : 0);
    bool silent = false;
    if (any_sound(filling_)) {
        ring_ = n + 1;
    } else if (ring_ == 0) {
        // Every slot is already flagged silent, so nothing is transformed. pending_ is zeroed
        // once, and slot_ stays put.
        if (!pending_silent_) std::fill(pending_.begin(), pending_.end(), 0.0f);
        pending_silent_ = true;
        clear(acc_, acc_live_);
        progress_ = 0;
        return;
    } else {
        --ring_;
        silent = true;
    }
    take_in(filling_, silent);
    // Partition 1 meets the block just completed, now in slot_. The inverse then gives partitions
    // 1 to n - 1 for the next b samples, read from pending_ as they arrive.
    if (n > 1) add(1, slot_);
    slot_ = (slot_ + 1) % n;
    if (acc_live_) {
        inverse_into(pending_);
        pending_silent_ = false;
    } else {
        if (!pending_silent_) std::fill(pending_.begin(), pending_.end(), 0.0f);
        pending_silent_ = true;
    }
    clear(acc_, acc_live_);
    progress_ = 0;
}

void Convolver::process_chunk(std::span<const float> input, std::span<float> output) {
    const std::size_t k = input.size();
    if (k > block_ || output.size() < k) fatal("a convolver was given a piece longer than its block or its output");
    const auto out = output.first(k);
    if (overlap(input, out)) fatal("a convolver's input and output overlap");
    const std::size_t b = block_;
    const bool silent_in = !any_sound(input);
    if (ring_ == 0 && zero_run_ == b && pending_silent_ && silent_in) {
        // Nothing sounds and nothing is due: keep the clocks only.
        std::fill(out.begin(), out.end(), 0.0f);
        // history_ already holds b zeros, so only its position moves, and filling_ is kept zero.
        // The two fills split a piece that crosses the block boundary: b = 64, fill_ = 60, k = 10
        // clears 4 samples at the end and 6 at the start.
        const std::size_t first = std::min(k, b - fill_);
        std::fill_n(filling_.begin() + static_cast<std::ptrdiff_t>(fill_), first, 0.0f);
        std::fill_n(filling_.begin(), k - first, 0.0f);
        history_pos_ = (history_pos_ + k) % b;
        fill_ = (fill_ + k) % b;
    } else {
        for (std::size_t j = 0; j < k; ++j) {
            const float x = input[j];
            // Each sample is stored twice, b apart, so once history_pos_ has advanced, the b
            // newest samples lie contiguously from it, oldest first.
            history_[history_pos_] = x;
            history_[history_pos_ + b] = x;
            history_pos_ = history_pos_ + 1 == b ? 0 : history_pos_ + 1;
            // zero_run_ counts trailing zeros up to b; at b, the window is all zero and the dot
            // product is skipped.
            zero_run_ = x == 0.0f ? std::min(b, zero_run_ + 1) : 0;
            // The first partition, directly: the last b samples, oldest
            // first, against the reversed head.
            const float y =
                zero_run_ < b ? dot(head_, std::span<const float>(history_).subspan(history_pos_, b)) : 0.0f;
            // pending_ was filled for this block by the last finish_block.
            out[j] = y + pending_[fill_];
            filling_[fill_] = x;
            if (++fill_ == b) {
                fill_ = 0;
                finish_block();
            }
        }
        // Later partitions are paced by the share of the block filled: with n = 10 and fill_ = 32
        // of b = 64, four of the eight are done.
        if (ring_ > 0) spread_to((count_ >= 2 ? count_ - 2 : 0) * fill_ / b);
    }
    if (late_) {
        // The late stage keeps its own period clock, so a silent piece still advances it through
        // skip while it is idle.
        if (silent_in && late_->idle()) {
            late_->skip(k);
        } else {
            late_->run(input, out);
        }
    }
}

void Convolver::rest() {
    // The response spectra, the head and the block clock keep their values.
    std::fill(slot_silent_.begin(), slot_silent_.end(), 1);
    previous_silent_ = true;
    for (auto* v : {&previous_, &history_, &filling_, &pending_}) std::fill(v->begin(), v->end(), 0.0f);
    std::fill(acc_.begin(), acc_.end(), Bin(0.0f, 0.0f));
    ring_ = 0;
    zero_run_ = block_;
    pending_silent_ = true;
    acc_live_ = false;
    if (late_) late_->rest();
}

bool Convolver::idle() const {
    return ring_ == 0 && zero_run_ == block_ && pending_silent_ && (!late_ || late_->idle());
}

}  // namespace corvalune::stream::conv
