#pragma once
// What crosses from the rest of the player to its render side and back: timed
// events, commands, and the recorder's messages to the owner.
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "engine/stream/bin.hpp"
#include "engine/stream/engine.hpp"
#include "engine/stream/event.hpp"
#include "engine/stream/layers.hpp"

namespace corvalune::live {

// An event to sound at a sample time of the player's clock.
struct Timed {
    std::uint64_t time = 0;
    std::uint8_t channel = 0;
    stream::EventKind event;
};

// A one-shot action on the render side's layer set: moved in once, run at
// most once, between two stretches of sound. What it holds afterwards (its
// captures, an engine it did not use) goes to the bin, so that the audio
// thread frees nothing.
class Action {
public:
    Action() = default;
    template <class F>
    explicit Action(F f) : body_(std::make_unique<Body<F>>(std::move(f))) {}

    explicit operator bool() const { return static_cast<bool>(body_); }
    void operator()(stream::LayerMix& mix, stream::Bin* bin = nullptr) {
        if (body_) body_->run(mix);
        discard(bin);
    }
    // Lets go of the action without running it.
    void discard(stream::Bin* bin) { stream::throw_away(bin, std::exchange(body_, nullptr)); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run(stream::LayerMix& mix) = 0;
    };
    template <class F>
    struct Body final : Base {
        explicit Body(F f) : f(std::move(f)) {}
        void run(stream::LayerMix& mix) override { f(mix); }
        F f;
    };
    std::unique_ptr<Base> body_;
};

// A command to the render side.
struct Cmd {
    // The engine becomes the current one; the previous current engine rings out.
    struct Replace {
        std::unique_ptr<stream::Engine> engine;
    };
    // All notes off, pedals up, scheduled events dropped, display cleared.
    struct Reset {};
    // Arms (start) or stops a recording.
    struct Record {
        bool stop_when_idle = false;
        double seconds = 0.0;  // idle time that ends a recording when stop_when_idle
        bool start = false;
    };
    // Runs an action on the current engine's layer set.
    struct Run {
        Action action;
    };

    std::variant<Replace, Reset, Record, Run> what;
};

// The recorder's messages to the owner of the player.
struct Rec {
    enum class Kind : std::uint8_t {
        Begin,  // the first sound: one second, silence then the pre-roll
        Audio,  // one rendered stretch
        Event,  // one played event
        End,    // the recording has ended
    };
    Kind kind = Kind::End;
    std::vector<float> samples;  // Begin, Audio: interleaved left, right
    // Event: frames from the first recorded frame; End: frames to cut off the
    // recording's end.
    std::uint64_t time = 0;
    std::uint8_t channel = 0;  // Event
    stream::EventKind event;   // Event

    static Rec begin(std::vector<float> samples) { return {Kind::Begin, std::move(samples), 0, 0, {}}; }
    static Rec audio(std::vector<float> samples) { return {Kind::Audio, std::move(samples), 0, 0, {}}; }
    static Rec played(std::uint64_t time, std::uint8_t channel, stream::EventKind event) {
        return {Kind::Event, {}, time, channel, event};
    }
    static Rec end(std::uint64_t cut) { return {Kind::End, {}, cut, 0, {}}; }
};

}  // namespace corvalune::live
