#pragma once
// The recorder inside the renderer. It always follows the keys held and the
// pedal values of each channel (the renderer replays the pedals into a new
// engine). When a recording is armed it keeps the last second of sound; the
// first note-on then begins the recording with that second as pre-roll, and
// from then on every played event and every rendered stretch goes to the
// owner as Rec messages, until a stop (with a four-second tail), three seconds
// of silence, an idle limit or an hour ends it.
//
// Its state (idle, armed, recording) lives in the statistics, so the window
// can show it. It runs on the renderer's thread.
#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <span>

#include "app/live/channel.hpp"
#include "app/live/commands.hpp"
#include "app/live/shared.hpp"

namespace corvalune::live {

inline constexpr std::uint8_t kIdle = 0;
inline constexpr std::uint8_t kArmed = 1;
inline constexpr std::uint8_t kRecording = 2;

class Recorder {
public:
    Recorder(double rate, Sender<Rec> records);

    // A Cmd::Record arriving in the renderer's take.
    void command(const Cmd::Record& record, Stats& stats);

    // Every dispatched event, with the renderer's frames at the stretch start.
    void event(std::uint64_t time, std::uint64_t total, std::uint8_t channel, stream::EventKind event, Stats& stats);

    // The mixed stretch, before gain and limiter.
    void step(std::span<const float> left, std::span<const float> right, Stats& stats);

    // The renderer's clock moved on by n frames that were never rendered: the
    // recording, which holds only rendered frames, keeps its events in place
    // against its sound.
    void skip(std::uint64_t n) { origin_ += static_cast<std::int64_t>(n); }

    // Sustain, sostenuto and soft of a channel.
    const std::array<std::uint8_t, 3>& pedals(std::uint8_t channel) const { return pedals_[channel % 16]; }
    bool any_key_held() const;
    // A reset: every key up, every pedal 0.
    void clear_keys_and_pedals();

private:
    void end(std::uint64_t cut, Stats& stats);

    bool idle_stop_ = false;
    std::uint64_t idle_limit_ = 0;
    bool stop_pending_ = false;
    std::uint64_t tail_ = 0;
    Sender<Rec> records_;
    std::deque<float> pre_roll_;
    std::array<std::bitset<128>, 16> held_{};
    std::array<std::array<std::uint8_t, 3>, 16> pedals_{};
    double rate_;
    std::uint64_t second_;  // trunc(rate): the pre-roll holds two of these in samples
    // Renderer frame of the first recorded frame; below zero when the
    // pre-roll reaches back before the renderer's first frame.
    std::int64_t origin_ = 0;
    std::uint64_t recorded_ = 0;
    std::uint64_t silent_ = 0;
    std::uint64_t since_event_ = 0;
};

}  // namespace corvalune::live
