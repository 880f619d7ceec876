#pragma once
// The live player: one engine played against an audio clock. Started for a
// host (kind 3), it builds the render core and hands it out as the host side,
// which the host's audio thread drives; no thread runs. Started for a device
// (kinds 0 to 2), it starts a render thread that keeps a lock-free ring of
// samples filled a little ahead of what the output back-end drains.
//
// The rest of the system talks to the render side through the player's
// senders (timed events, commands), reads its clock, statistics and key
// display, and takes the recorder's messages from `records`.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/live/channel.hpp"
#include "app/live/commands.hpp"
#include "app/live/host_render.hpp"
#include "app/live/keys.hpp"
#include "app/live/shared.hpp"
#include "engine/stream/layers.hpp"
#include "engine/util/result.hpp"

namespace corvalune::live {

// Timed events and commands waiting for the render side to take them: what
// a flood can pile up before further ones are dropped (and counted in
// Stats::dropped_events). Timed events are taken every few milliseconds, so
// this is several seconds of the fastest MIDI.
inline constexpr std::size_t kWaitingEvents = 4096;
inline constexpr std::size_t kWaitingCommands = 256;

// Output kinds.
inline constexpr std::uint32_t kSharedOutput = 0;
inline constexpr std::uint32_t kExclusiveOutput = 1;
inline constexpr std::uint32_t kSilentOutput = 2;
inline constexpr std::uint32_t kHostOutput = 3;

namespace player {

// The sample rate an output kind runs at: the host's rate for kind 3, 48000
// for the silent kind, the default device's own rate for kind 0, and for
// kind 1 the rate the exclusive stream can run at (asked on a thread of its
// own). With the device outputs (outputs.cpp).
Result<double> output_rate(std::uint32_t kind, std::uint32_t rate);

// Raises the calling thread to the "highest" priority; a refusal is ignored.
// The player installs it as the engine's sound-thread hook.
void raise_sound_thread();

// The start's arithmetic, each step a function of its own.

// The least scheduling delay of a kind, in seconds.
double minimum_delay(std::uint32_t kind, bool piece_mode);
// Frames of the asked delay: the delay raised to the minimum (not a number
// counts as the minimum), truncated, saturating.
std::uint64_t asked_delay(double delay, double minimum, double rate);
// Samples of the device ring: the asked delay twice over, stereo, and a margin.
std::size_t ring_capacity(std::uint64_t asked);
// Frames of a host's delay: no minimum, below zero or not a number is 0.
std::uint64_t host_delay(double delay, double rate);

struct Effective {
    std::uint64_t delay = 0;
    std::optional<std::uint64_t> raised_by;  // the callback size that raised it
};
// The delay after the device's callbacks are known: a device that asks for
// more than 10 ms at a time needs the ring fuller by the excess.
Effective effective_delay(std::uint64_t asked, std::uint64_t largest_callback, double rate, bool piece_mode);

}  // namespace player

// A device output that a player drives (shared or exclusive): dropping it
// stops and joins its threads. The player holds it through this, so that a
// player made for a host needs no device code.
class DeviceOutput {
public:
    virtual ~DeviceOutput() = default;
};

class Player {
public:
    // Starts the engine for an output kind with a scheduling delay in seconds;
    // `rate` is used by kind 3 only. Fails with a sentence naming what failed.
    // With the device outputs (outputs.cpp): a plug-in uses `for_host`.
    static Result<std::unique_ptr<Player>> start(std::unique_ptr<stream::LayerMix> engine, double delay,
                                                 std::uint32_t kind, std::uint32_t rate);

    // The player of kind 3: the host side is made, ready to be taken, and no
    // thread runs. The same as `start` for kind 3.
    static std::unique_ptr<Player> for_host(std::unique_ptr<stream::LayerMix> engine, double delay,
                                            std::uint32_t rate);

    // Sets the stop flag and joins the render thread, then the device
    // output's threads, the pacing thread and the tap thread, which end at
    // their next turn (the tap thread once its file is finished): what the
    // player wrote is complete when it is gone, and none of its threads is
    // still on its way out.
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Closes and empties the device output (shared or exclusive) ahead of
    // dropping the player, so that a new player can take the sound device.
    // The render thread goes on until the player is dropped.
    void close_outputs();

    // Takes the host side out (kind 3; once).
    std::unique_ptr<HostRender> take_host();

    std::mutex host_lock;
    std::unique_ptr<HostRender> host;  // under host_lock
    Receiver<Rec> records;
    Sender<Timed> events;
    Sender<Cmd> commands;
    std::uint64_t delay = 0;  // frames: live events are stamped clock position + delay
    std::shared_ptr<Clock> clock;
    std::shared_ptr<Stats> stats;
    std::shared_ptr<Keys> keys;
    std::shared_ptr<Velocities> velocities;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::string output_name;
    std::optional<std::uint64_t> raised_by;
    std::uint64_t asked_delay = 0;
    bool piece_mode = false;

private:
    Player() = default;

    // A player's parts before it starts rendering: the player with its
    // clock, statistics, key display and senders, and the receiving ends
    // that go to its render side.
    struct Begun {
        std::unique_ptr<Player> player;
        Receiver<Timed> events;
        Receiver<Cmd> commands;
        Sender<Rec> records;
    };
    static Begun begin(stream::LayerMix& engine, double delay, std::uint32_t kind, double rate);

    std::thread render_thread_;
    // The device back-end of kind 0 or 1; stopped and joined after the
    // render thread.
    std::unique_ptr<DeviceOutput> output_;
    std::thread pace_thread_;  // kind 2
    std::thread tap_thread_;   // kinds 0 and 1, with the tap on
};

}  // namespace corvalune::live
