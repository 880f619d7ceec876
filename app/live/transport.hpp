#pragma once
// The song transport: plays a parsed song through a running player. Its own
// thread sends the song's events as timed events, each stamped with the
// sample time at which it must sound and sent about one player delay ahead of
// it, and the song's position is read against the player's clock.
//
// Dropping a transport ends its thread and waits for it: the thread ends at
// its next turn, within about 2 ms (30 ms in the middle of a seek). Only stop
// silences the player.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "app/live/channel.hpp"
#include "app/live/commands.hpp"
#include "app/live/shared.hpp"
#include "engine/stream/midi.hpp"

namespace corvalune::live {

class Player;

class Transport {
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // What the owner and the thread share.
    struct State {
        // Sample time (player clock) at which song time 0 sounds; below zero
        // after a seek far into a song early in the player's life.
        std::atomic<std::int64_t> start{0};
        std::atomic<std::uint64_t> seek{kNone};  // a requested song sample
        std::atomic<std::uint64_t> floor{0};     // song sample of the last seek
        std::atomic<bool> stop{false};
        std::atomic<bool> finished{false};
        std::atomic<std::uint64_t> stopped_at{kNone};  // frozen song sample
    };

    // Starts playing the song from its beginning, one player delay from now.
    static std::unique_ptr<Transport> start(const Player& player, midi::Performance song);
    // The same with the player's parts given one by one.
    static std::unique_ptr<Transport> start(Sender<Timed> events, Sender<Cmd> commands, std::shared_ptr<Clock> clock,
                                            std::shared_ptr<Velocities> velocities, std::uint64_t delay,
                                            midi::Performance song);

    // The song position in seconds, within 0 .. length.
    double position() const;
    // Song length in seconds: the time of the last event.
    double length() const { return length_; }
    bool finished() const { return state_->finished.load(); }

    // Asks the thread to continue from a song position (seconds).
    void seek(double seconds);
    // Stops the song: freezes the position, ends the thread, silences the player.
    void stop();

    const std::shared_ptr<State>& state() const { return state_; }

private:
    Transport() = default;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<Clock> clock_;
    Sender<Cmd> commands_;
    double length_ = 0.0;
    std::thread thread_;
};

}  // namespace corvalune::live
