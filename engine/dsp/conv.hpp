#pragma once
// Uniformly partitioned convolution for the streaming engine: body and room
// responses applied to one mono f32 signal with no latency, either in whole
// blocks or in pieces of any length up to a block.
//
// Partitions of b samples are multiplied in the frequency domain against a
// delay line of input spectra (overlap-save). In pieces mode the first
// partition is convolved sample by sample in the time domain, so the output
// keeps up with the input, while the later partitions' work is spread over the
// block as its samples arrive. Long responses hand everything after 16 blocks
// to a coarser stage (Late) with partitions of 8 blocks, whose large
// transforms are spread over its period and staggered between the convolvers
// of one room by a phase number. Silent input is skipped at every level.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/util/fft.hpp"

namespace corvalune::stream::conv {

using Bin = std::complex<float>;

// acc[i] += a[i] * b[i] over the shortest of the three lengths, in single
// precision and without fused multiply-add. mac picks the AVX2 form when the
// processor has it; both forms give the same bits.
void mac(std::span<Bin> acc, std::span<const Bin> a, std::span<const Bin> b);
void mac_plain(std::span<Bin> acc, std::span<const Bin> a, std::span<const Bin> b);
void mac_avx2(std::span<Bin> acc, std::span<const Bin> a, std::span<const Bin> b);

// Sum of h[i] * x[i] over the shorter length, in a fixed order of 32 partial
// sums so that the AVX2 form and the plain form give the same bits.
float dot(std::span<const float> h, std::span<const float> x);
float dot_plain(std::span<const float> h, std::span<const float> x);
float dot_avx2(std::span<const float> h, std::span<const float> x);

// The coarse stage for the part of a long response after its first 16 blocks.
class Late {
public:
    // response: the samples from 16b on; block: b; phase: only its lowest two
    // bits count.
    Late(std::span<const float> response, std::size_t block, unsigned phase);

    // Adds the late part for a run of input to output (equal lengths).
    void run(std::span<const float> input, std::span<float> output);
    // Lets k silent samples pass while idle: only the period clock moves.
    void skip(std::size_t k);
    bool idle() const;
    void rest();

    std::size_t period() const { return period_; }
    std::size_t partitions() const { return count_; }
    std::size_t work_start() const { return work_start_; }
    std::size_t work_end() const { return work_end_; }

private:
    void steps(std::size_t a);
    void next_block();
    std::span<Bin> spectrum(std::vector<Bin>& v, std::size_t i) {
        return std::span<Bin>(v).subspan(i * (period_ + 1), period_ + 1);
    }

    std::size_t period_;  // P = 8b
    std::size_t count_;   // m
    const fft::RealPlanF* plan_;
    std::vector<Bin> parts_;  // m spectra of P + 1 bins
    std::vector<Bin> delay_;  // m spectra of P + 1 bins
    std::vector<std::uint8_t> slot_silent_;
    std::vector<float> older_, newer_, filling_;
    std::vector<float> out_now_, out_next_;
    std::vector<float> time_;
    std::vector<Bin> acc_;
    std::size_t live_slots_ = 0;
    std::size_t slot_ = 0;
    std::size_t position_ = 0;
    std::size_t work_start_;
    std::size_t work_end_;
    std::size_t progress_ = 0;
    bool now_silent_ = true;
    bool next_silent_ = true;
    bool older_silent_ = true;
    bool newer_silent_ = true;
    bool filling_silent_ = true;
    bool taken_in_ = false;
    bool inverse_done_ = false;
    bool acc_live_ = false;
};

class Convolver {
public:
    // One partition per b samples of the response (at least one); block >= 1.
    Convolver(std::span<const float> response, std::size_t block);
    // As above for responses shorter than 24 blocks; longer ones keep their
    // first 16 blocks here and give the rest to a Late stage of the phase.
    static Convolver with_late(std::span<const float> response, std::size_t block, unsigned phase);

    Convolver(Convolver&&) noexcept = default;
    Convolver& operator=(Convolver&&) noexcept = default;

    // Exactly one block: output[0..b] = the convolution at input[0..b].
    void process(std::span<const float> input, std::span<float> output);
    // A piece of k = input.size() <= b samples into output[0..k].
    void process_chunk(std::span<const float> input, std::span<float> output);
    // Forgets the signal, keeping the response.
    void rest();
    // Nothing is left to come out while the input stays silent.
    bool idle() const;

    std::size_t block() const { return block_; }
    std::size_t partitions() const { return count_; }
    const Late* late() const { return late_.get(); }

private:
    void take_in(std::span<const float> current, bool silent);
    void add(std::size_t partition, std::size_t slot);
    void spread_to(std::size_t target);
    void finish_block();
    void inverse_into(std::span<float> out);
    std::span<Bin> spectrum(std::vector<Bin>& v, std::size_t i) {
        return std::span<Bin>(v).subspan(i * (block_ + 1), block_ + 1);
    }

    std::size_t block_;  // b
    std::size_t count_;  // n
    const fft::RealPlanF* plan_;
    std::vector<Bin> parts_;  // n spectra of b + 1 bins
    std::vector<Bin> delay_;  // n spectra of b + 1 bins
    std::vector<std::uint8_t> slot_silent_;
    std::vector<float> previous_;   // b
    std::vector<float> time_;       // 2b
    std::vector<Bin> acc_;          // b + 1
    std::vector<float> head_;       // b, the first partition reversed
    std::vector<float> history_;    // 2b
    std::vector<float> filling_;    // b
    std::vector<float> pending_;    // b
    std::size_t slot_ = 0;
    std::size_t ring_ = 0;
    std::size_t history_pos_ = 0;
    std::size_t zero_run_;
    std::size_t fill_ = 0;
    std::size_t progress_ = 0;
    std::unique_ptr<Late> late_;
    bool previous_silent_ = true;
    bool acc_live_ = false;
    bool pending_silent_ = true;
};

}  // namespace corvalune::stream::conv
