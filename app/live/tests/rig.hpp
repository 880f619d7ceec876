#pragma once
// A renderer wired as the player wires it, with the test holding the other
// ends: the timed-event and command senders, the recording receiver, the
// shared statistics and key display.
#include <memory>
#include <vector>

#include "app/live/channel.hpp"
#include "app/live/renderer.hpp"
#include "app/live/tests/stub_engine.hpp"

namespace corvalune::live::test {

struct Rig {
    // Volume -6 dB makes the output gain exactly 1, so a quiet engine's
    // samples come out unchanged, delayed by the limiter's look-ahead.
    explicit Rig(std::unique_ptr<stream::Engine> engine, bool blocks = true, double rate = 48000,
                 float volume = -6.0f) {
        stats->volume_db.store(volume);
        auto [ets, etr] = channel<Timed>();
        auto [cts, ctr] = channel<Cmd>();
        auto [rts, rtr] = channel<Rec>();
        events = ets;
        commands = cts;
        records = std::move(rtr);
        renderer = std::make_unique<Renderer>(std::move(engine), std::move(etr), std::move(ctr), rate, stats, keys,
                                              Recorder(rate, rts), blocks);
    }

    // One take, render and done of n frames; the output is appended.
    void run(std::size_t n) {
        renderer->take();
        renderer->render(n);
        left.insert(left.end(), renderer->out_left().begin(), renderer->out_left().begin() + static_cast<std::ptrdiff_t>(n));
        right.insert(right.end(), renderer->out_right().begin(), renderer->out_right().begin() + static_cast<std::ptrdiff_t>(n));
        renderer->done(n);
    }
    void run_frames(std::size_t frames, std::size_t piece = 1024) {
        for (std::size_t done = 0; done < frames; done += piece) run(std::min(piece, frames - done));
    }

    std::vector<Rec> recorded() {
        std::vector<Rec> out;
        Rec r;
        while (records.try_receive(r)) out.push_back(std::move(r));
        return out;
    }

    std::shared_ptr<Stats> stats = std::make_shared<Stats>();
    std::shared_ptr<Keys> keys = std::make_shared<Keys>();
    Sender<Timed> events;
    Sender<Cmd> commands;
    Receiver<Rec> records;
    std::unique_ptr<Renderer> renderer;
    std::vector<float> left, right;
};

inline std::unique_ptr<Stub> stub(std::shared_ptr<StubLog> log, StubConfig config = {}) {
    return std::make_unique<Stub>(config, std::move(log));
}

}  // namespace corvalune::live::test
