#pragma once
// The real-time core of the live player. It owns the engines that sound (the
// last is the current one; older ones ring out), a heap of timed events in
// sample time, the live limiter and the output gain. The thread that renders
// calls, for every stretch of sound: take (commands and timed events), render
// for n frames (dispatch the stretch's events, render and mix the engines,
// record, apply gain and limiter, measure peaks) and done for the same n.
//
// Other threads reach it only through its two channels, on which it never
// waits, and the shared statistics.
//
// Nothing on its path allocates, frees or waits beyond what notes need:
// engines and layers that go, and spent commands, are handed to a bin that
// destroys them on a thread of its own; the heap of waiting events has a
// fixed size, and events beyond it are dropped and counted, as are those a
// full channel drops. A stretch hands the engines at most one event per frame,
// at no more than most_times times (the rest stay in the heap for the next
// stretches, late), which the engines' own queues are sized for: a burst of
// events makes no queue grow and no stretch's work explode.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "app/live/channel.hpp"
#include "app/live/commands.hpp"
#include "app/live/disposal.hpp"
#include "app/live/keys.hpp"
#include "app/live/recorder.hpp"
#include "app/live/shared.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/stream/engine.hpp"

namespace corvalune::live {

// One event of the heap. Smaller time first; at equal times the one scheduled
// first.
struct Scheduled {
    stream::EventKind event;
    std::uint64_t time = 0;
    std::uint64_t sequence = 0;
    std::uint8_t channel = 0;
};

class Renderer {
public:
    // Events waiting for their time; far more than any performance schedules
    // ahead, even a song sent whole with time tags.
    static constexpr std::size_t kMostScheduled = 65536;
    // Times of their own that the events of a stretch of n frames may have:
    // one per 16 frames, and 8 in any stretch. Each splits the engines'
    // rendering into one more segment, whose cost grows with the voices
    // sounding; a performance has a few in a stretch, a flood as many as the
    // stretch has frames.
    static std::size_t most_times(std::size_t n) { return std::max<std::size_t>(8, n / 16); }

    Renderer(std::unique_ptr<stream::Engine> engine, Receiver<Timed> events, Receiver<Cmd> commands, double rate,
             std::shared_ptr<Stats> stats, std::shared_ptr<Keys> keys, Recorder recorder, bool blocks);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Files an event; a note-on is announced to the current engine at once.
    // With the heap full the event is dropped and counted.
    void schedule(std::uint64_t time, std::uint8_t channel, stream::EventKind event);
    // Applies every pending command, then schedules every pending timed event.
    void take();
    // Whether the engines render against the clock (the default): a note not
    // built in time then waits for the prefetch workers or is dropped. A host
    // that renders faster than real time (an offline bounce) turns it off, so
    // that every note sounds on time and the result never depends on how busy
    // the machine is.
    void real_time(bool on);
    // Renders n frames (1..1024; 1024 without the blocks flag) into out_left
    // and out_right.
    void render(std::size_t n);
    // Accounts for the n frames of the last render.
    void done(std::size_t n);
    // Moves the clock on by n frames that were never rendered: the device
    // played silence for them while the ring was empty. Events keep their
    // place in time; those that fell in the gap play late, at once.
    void skip(std::uint64_t n);

    std::span<const float> out_left() const { return out_left_; }
    std::span<const float> out_right() const { return out_right_; }

    std::uint64_t total() const { return total_; }
    double rate() const { return rate_; }
    std::size_t engines() const { return engines_.size(); }
    // The engine that takes new notes; the others ring out.
    stream::Engine& current() { return *engines_.back(); }
    Stats& stats() { return *stats_; }
    // Frames by which the limiter delays the sound.
    std::size_t lookahead() const { return limiter_.lookahead(); }

private:
    struct RingOut {
        std::uint64_t end = 0;
        std::uint64_t fade = 0;
    };

    void replace(std::unique_ptr<stream::Engine> engine);
    // Every engine the renderer drives renders as real_time says.
    void adopt(stream::Engine& engine);
    void reset();
    bool current_hears(std::uint8_t channel);
    void dispatch(const Scheduled& s);
    void measure();

    // Declared first, so that it goes last: the engines hand things to it.
    std::unique_ptr<Disposal> bin_;
    Recorder recorder_;
    Receiver<Timed> events_;
    Receiver<Cmd> commands_;
    loudness::Limiter limiter_;
    std::chrono::steady_clock::duration busy_{};
    std::chrono::steady_clock::time_point measured_at_;
    Timing timing_{};
    std::vector<std::unique_ptr<stream::Engine>> engines_;
    std::vector<RingOut> ring_out_;  // one per engine but the last
    std::vector<Scheduled> heap_;
    std::array<float, stream::kBlock> scratch_left_{}, scratch_right_{};
    std::array<float, stream::kBlock> out_left_{}, out_right_{};
    std::vector<std::pair<std::uint8_t, float>> levels_;
    std::shared_ptr<Stats> stats_;
    std::shared_ptr<Keys> keys_;
    std::uint64_t sequence_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t skipped_ = 0;  // frames of total_ never rendered
    std::uint64_t since_ = 0;
    std::uint64_t dropped_ = 0;  // events the full heap turned away
    std::uint64_t dropped_notes_gone_ = 0;  // notes dropped by engines that went
    std::uint64_t started_notes_gone_ = 0;  // notes started by engines that went
    bool reset_sent_ = false;
    bool real_time_ = true;  // an all-notes-off already queued for the next stretch
    double rate_;
    float gain_;
    float level_gain_ = 1.0f;
    bool blocks_;
};

}  // namespace corvalune::live
