#pragma once
// An engine that renders only whole 1024-frame blocks, made to serve pieces of
// any length: it renders a block into buffers of its own when they run out
// and hands the frames out in order. Events it is given take effect at the
// start of the next inner block, so their timing is quantised to blocks.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/stream/engine.hpp"

namespace corvalune::live {

class InBlocks final : public stream::Engine {
public:
    explicit InBlocks(std::unique_ptr<stream::Engine> inner) : inner_(std::move(inner)) {}

    stream::Engine& inner() { return *inner_; }

    void event(std::size_t, stream::EventKind kind) override { inner_->event(0, kind); }
    // Bypasses the buffers: what they hold stays for the next piece.
    void process(std::span<float> left, std::span<float> right) override { inner_->process(left, right); }
    bool pieces() override { return true; }
    // Any length, beyond 1024 too.
    void process_piece(std::span<float> left, std::span<float> right) override;
    bool idle() const override { return inner_->idle(); }
    std::size_t active_voices() const override { return inner_->active_voices(); }
    void prefetch(std::uint8_t key, std::uint8_t velocity) override { inner_->prefetch(key, velocity); }
    stream::Parts take_parts() override { return inner_->take_parts(); }
    stream::Parts last_piece() const override { return inner_->last_piece(); }
    void prefetch_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity) override {
        inner_->prefetch_on(channel, key, velocity);
    }
    void event_on(std::size_t, std::uint8_t channel, stream::EventKind kind) override {
        inner_->event_on(0, channel, kind);
    }
    stream::LayerMix* layers() override { return inner_->layers(); }
    void real_time(bool on) override { inner_->real_time(on); }
    std::uint64_t dropped_notes() const override { return inner_->dropped_notes(); }
    std::uint64_t started_notes() const override { return inner_->started_notes(); }

private:
    std::array<float, stream::kBlock> left_{};
    std::array<float, stream::kBlock> right_{};
    std::unique_ptr<stream::Engine> inner_;
    std::size_t position_ = stream::kBlock;  // next frame to hand out; kBlock: empty
};

}  // namespace corvalune::live
