#pragma once
// A stand-in engine for the player's tests: it logs every call it is given
// and plays a signal the test chooses (a constant, an impulse, or a ramp that
// counts its frames), so the renderer's routing, timing and gains can be read
// straight off its output.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "engine/stream/engine.hpp"
#include "engine/util/tests/eventually.hpp"

namespace corvalune::live::test {

enum class Signal { Constant, Impulse, Ramp };

struct Call {
    enum What { Event, EventOn, Prefetch, PrefetchOn, Forget, Process, Piece } what;
    std::uint64_t frame = 0;  // the stub's frames rendered before the call
    std::size_t offset = 0;   // events: offset; renders: frame count
    std::uint8_t channel = 0;
    stream::EventKind event;
};

struct StubLog {
    std::vector<Call> calls;
    int pieces_asked = 0;
    // Destroyed, and on which thread: the renderer lets its engines go on its
    // bin's thread, a little after it stops rendering them.
    std::atomic<bool> dropped{false};
    std::atomic<std::thread::id> dropped_on{};

    // Waits for the engine to be destroyed.
    bool gone() const {
        return test_support::eventually([this] { return dropped.load(); });
    }

    std::vector<Call> of(Call::What w) const {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.what == w) out.push_back(c);
        return out;
    }
};

struct StubConfig {
    Signal signal = Signal::Constant;
    float level = 0.5f;  // left; right plays minus it
    bool pieces = true;
    bool idle = false;
    std::size_t voices = 0;
    std::uint64_t dropped_notes = 0;
    std::uint64_t started_notes = 0;
};

class Stub final : public stream::Engine {
public:
    explicit Stub(StubConfig config = {}, std::shared_ptr<StubLog> log = std::make_shared<StubLog>())
        : config(config), log(std::move(log)) {}
    ~Stub() override {
        log->dropped_on = std::this_thread::get_id();
        log->dropped = true;
    }

    void event(std::size_t offset, stream::EventKind kind) override {
        log->calls.push_back({Call::Event, frame_, offset, 0, kind});
    }
    void event_on(std::size_t offset, std::uint8_t channel, stream::EventKind kind) override {
        log->calls.push_back({Call::EventOn, frame_, offset, channel, kind});
    }
    void process(std::span<float> left, std::span<float> right) override {
        log->calls.push_back({Call::Process, frame_, stream::kBlock, 0, {}});
        play(left, right, stream::kBlock);
    }
    bool pieces() override {
        ++log->pieces_asked;
        return config.pieces;
    }
    void process_piece(std::span<float> left, std::span<float> right) override {
        log->calls.push_back({Call::Piece, frame_, left.size(), 0, {}});
        play(left, right, left.size());
    }
    bool idle() const override { return config.idle; }
    std::size_t active_voices() const override { return config.voices; }
    std::uint64_t dropped_notes() const override { return config.dropped_notes; }
    std::uint64_t started_notes() const override { return config.started_notes; }
    void real_time(bool on) override { real_time_asked = on; }
    void prefetch(std::uint8_t key, std::uint8_t velocity) override {
        log->calls.push_back({Call::Prefetch, frame_, 0, 0, stream::EventKind::note_on(key, velocity)});
    }
    void prefetch_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity) override {
        log->calls.push_back({Call::PrefetchOn, frame_, 0, channel, stream::EventKind::note_on(key, velocity)});
    }
    void forget_announced() override { log->calls.push_back({Call::Forget, frame_, 0, 0, {}}); }
    stream::Parts take_parts() override { return {}; }
    stream::Parts last_piece() const override { return {}; }

    StubConfig config;
    std::shared_ptr<StubLog> log;
    bool real_time_asked = false;

private:
    void play(std::span<float> left, std::span<float> right, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::uint64_t f = frame_ + j;
            float v = config.level;
            if (config.signal == Signal::Impulse) v = f == 0 ? config.level : 0.0f;
            if (config.signal == Signal::Ramp) v = static_cast<float>(f);
            left[j] = v;
            right[j] = -v;
        }
        frame_ += n;
    }
    std::uint64_t frame_ = 0;
};

}  // namespace corvalune::live::test
