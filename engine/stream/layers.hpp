#pragma once
// The layer mix: up to five engines played together, each in a numbered slot
// with its own MIDI channels, octave shift, event delay and level. It is the
// engine the renderer and the live player actually drive.
//
// Replacing the engine of a slot never cuts the sound: the old engine rings
// out as a ringing layer that keeps its note-offs and pedals and fades, while
// the new one takes over at once. Rooms are taken out of the engines and kept
// here as halls, so that a new engine with an equal room key continues the old
// room's tail, and so that the owner can make several layers play through one
// room (share_mask, share_slot).
//
// Pedal values and channel levels are remembered per MIDI channel with the
// sequence number of their setting: an engine put into a slot later starts
// with the pedals that are down on its channels, and a layer follows the most
// recent level sent to any of its channels.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp/room.hpp"
#include "engine/stream/bin.hpp"
#include "engine/stream/engine.hpp"
#include "engine/stream/event.hpp"
#include "engine/stream/parts.hpp"

namespace corvalune::stream {

namespace layers {
class LayerPool;
}

// How one layer listens and sounds; copied into the layer.
struct LayerSettings {
    float level = 0.0f;                  // dB
    float delay = 0.0f;                  // ms, used clamped to 0..250
    std::uint16_t channels = 0xFFFF;     // bit c set: listens to MIDI channel c
    std::int8_t octave = 0;              // keys move by 12 × octave
};

namespace layers {

inline constexpr std::size_t kChannels = 16;
inline constexpr std::size_t kSlots = 5;

// The last value of one pedal on one channel and the pedal counter's value
// when it was set; sequence 0: never set.
struct PedalMemory {
    std::uint8_t value = 0;
    std::uint64_t sequence = 0;
};

// A channel's linear gain and the level counter's value when it was set;
// sequence 0: never set.
struct ChannelLevel {
    float gain = 1.0f;
    std::uint64_t sequence = 0;
};

using ChannelLevels = std::array<ChannelLevel, kChannels>;

// The gain of the most recently set level among the mask's channels (on equal
// sequence numbers the higher channel); 1.0 for an empty mask or when none of
// its channels was ever set.
float band_level(const ChannelLevels& levels, std::uint16_t mask);

// An event waiting in a layer's delay queue; due counts frames from the start
// of the mix's life.
struct Delayed {
    std::uint64_t due = 0;
    EventKind event;
};

// What a layer and the ringing layer it becomes have in common: the engine
// and everything that routes events into it.
struct Listener {
    std::unique_ptr<Engine> engine;
    LayerSettings settings;
    std::vector<Delayed> queue;      // first in, first out
    std::bitset<128> held_keys;      // keys after the octave shift
    bool sustain_down = false;       // last value on the layer's channels ≥ 64
    bool sostenuto_down = false;
    // The output gain the engine applied after its own room before it gave
    // the room up; 1.0 when it gave none.
    float room_gain = 1.0f;
    // Linear gain reached at the end of the last call: where the next ramp
    // starts (a ringing layer: its gain when the fade began).
    float gain = 1.0f;

    bool held() const { return held_keys.any() || sustain_down || sostenuto_down; }
};

// A running change of a layer's hall.
struct Crossfade {
    std::size_t previous = 0;  // the hall faded out
    std::uint64_t frames_left = 0;
};

struct Layer : Listener {
    std::optional<std::size_t> own_hall;  // the hall holding the room its engine gave up
    std::optional<std::size_t> route;     // the hall its output feeds, set every call
    std::optional<Crossfade> crossfade;
};

// A replaced layer sounding out. Its level factor is min(fade_left /
// fade_length, 1): it holds while more than fade_length frames are left.
struct Ringing : Listener {
    std::optional<std::size_t> hall;  // the hall it keeps feeding
    std::uint64_t hold_left = 0;      // how much longer held keys may stop the fade
    std::uint64_t fade_left = 0;      // frames until silence once the fade runs
    std::uint64_t fade_length = 0;    // frames of the fall from 1 to 0
};

// A room held by the mix and the summing inputs of the layers it hears.
struct Hall {
    std::string key;                  // room key text of the engine that gave it
    std::vector<float> input_left;    // kBlock frames
    std::vector<float> input_right;
    std::optional<Room> room;         // absent when that engine's reverb is off
    float gain = 1.0f;                // room gain of the engine that gave it
};

// An engine made ready to go into a slot: its room already taken out into a
// hall of its own (none when it gives no room up). Made where allocating is
// allowed, it goes into a slot without allocating.
struct Incoming {
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Hall> hall;
};

// Takes the engine's room (take_room) into a hall with its input buffers.
Incoming incoming(std::unique_ptr<Engine> engine);

}  // namespace layers

class LayerMix final : public Engine {
public:
    explicit LayerMix(double rate);
    ~LayerMix() override;
    LayerMix(const LayerMix&) = delete;
    LayerMix& operator=(const LayerMix&) = delete;

    // Bit s set: the layer in slot s plays through the room of share_slot's
    // layer once at least two layers of the mask have rooms. Set by the owner
    // before rendering.
    std::uint8_t share_mask = 0;
    std::size_t share_slot = 0;

    // Puts an engine into a slot (0..4; another stops the program). An engine
    // already there rings out. The new one is switched to pieces in piece
    // mode, gives up its room (kept, on an equal key, in the slot's old hall),
    // is handed the newest pedals of its channels and starts at its gain.
    void set(std::size_t slot, std::unique_ptr<Engine> engine, const LayerSettings& settings);
    // The same for an engine made ready by layers::incoming: nothing is
    // allocated or freed here (a room dropped for the old hall's goes to the
    // bin), so the thread that renders live sound can change a layer.
    void set(std::size_t slot, stream::layers::Incoming engine, const LayerSettings& settings);

    // Layers that have rung out and rooms nobody plays through any more are
    // handed to `bin` (kept by the caller for as long as the mix renders)
    // rather than freed while rendering.
    void use_bin(Bin* bin) { bin_ = bin; }

    // Renders frames 0..n of both buffers (n ≤ 1024; whole-block mode needs
    // buffers of at least 1024 frames).
    void run(std::span<float> left, std::span<float> right, std::size_t n);

    // Renders piece mode's work on another pool than the process's (tests and
    // benchmarks compare pool widths).
    void use_pool(stream::layers::LayerPool& pool) { pool_ = &pool; }

    const std::optional<stream::layers::Layer>& slot(std::size_t s) const { return layers_.at(s); }
    const std::vector<stream::layers::Ringing>& ringing() const { return ringing_; }
    // Emptied halls stay as null entries: a hall's index never changes.
    const std::vector<std::unique_ptr<stream::layers::Hall>>& halls() const { return halls_; }
    const stream::layers::ChannelLevels& channel_levels() const { return levels_; }
    std::uint64_t position() const { return position_; }
    bool piece_mode() const { return pieces_; }

    // Whether some layer listens on the channel (its low four bits count); an
    // empty mix hears every channel.
    bool hears(std::uint8_t channel) const;

    // Engine
    void event(std::size_t offset, EventKind kind) override { event_on(offset, 0, kind); }
    void process(std::span<float> left, std::span<float> right) override { run(left, right, kBlock); }
    bool pieces() override;
    void process_piece(std::span<float> left, std::span<float> right) override;
    bool idle() const override;
    std::size_t active_voices() const override;
    void prefetch(std::uint8_t key, std::uint8_t velocity) override;
    void forget_announced() override;
    std::size_t notes_ahead() const override;
    Parts take_parts() override;
    Parts last_piece() const override;
    void prefetch_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity) override;
    void event_on(std::size_t offset, std::uint8_t channel, EventKind kind) override;
    LayerMix* layers() override { return this; }
    // Passed on to every layer, and to every layer set later.
    void real_time(bool on) override;
    std::uint64_t dropped_notes() const override;
    std::uint64_t started_notes() const override;

private:
    // One engine rendered in one call: where its sound goes and at what gain.
    struct Source {
        Engine* engine = nullptr;
        float g0 = 0.0f;  // linear gain at frame 0
        float g1 = 0.0f;  // and at the end of the call
        std::optional<std::size_t> route;
        float room_gain = 1.0f;
        bool crossfade = false;
        std::size_t previous = 0;
        float w0 = 0.0f;  // the previous hall's weight at frame 0
        float w1 = 0.0f;  // and at the end
        // Where it renders and how.
        float* left = nullptr;
        float* right = nullptr;
        std::size_t n = 0;
        bool pieces = false;
        bool sounding = false;
        std::exception_ptr failure;
    };

    struct Pair {
        std::vector<float> left, right;
    };

    float layer_gain(const LayerSettings& settings) const;
    std::uint64_t delay_frames(float delay_ms) const;
    void hand(stream::layers::Listener& to, std::size_t offset, EventKind event);
    void deliver_due(stream::layers::Listener& l, std::uint64_t end);
    void retire();
    std::size_t add_hall(std::unique_ptr<stream::layers::Hall> hall);
    stream::layers::Hall& hall_at(std::size_t h);

    void plan(std::size_t n);
    void render_sources();
    void render_whole_blocks();
    void render_pieces();
    void mix_sources(std::span<float> left, std::span<float> right, std::size_t n);
    void hall_in_place(stream::layers::Hall& hall, float room_gain, std::span<float> left, std::span<float> right,
                       std::size_t n);
    void hall_stage(std::span<float> left, std::span<float> right, std::size_t n);
    void run_room(Room& room, std::span<float> left, std::span<float> right, std::size_t n);
    void clean_up();
    // A count summed over the layers' and the ringing layers' engines.
    template <class Count>
    std::uint64_t sum_over_engines(Count count) const {
        std::uint64_t sum = 0;
        for (const auto& layer : layers_)
            if (layer) sum += count(*layer->engine);
        for (const auto& r : ringing_) sum += count(*r.engine);
        return sum;
    }
    static void render_job(void* source);
    stream::layers::LayerPool& pool();

    std::array<std::optional<stream::layers::Layer>, stream::layers::kSlots> layers_;
    // Per channel: sustain, sostenuto, soft.
    std::array<std::array<stream::layers::PedalMemory, 3>, stream::layers::kChannels> pedals_{};
    stream::layers::ChannelLevels levels_{};
    std::vector<stream::layers::Ringing> ringing_;  // oldest first
    std::vector<std::unique_ptr<stream::layers::Hall>> halls_;  // indices stay valid; never shrinks

    // Working lists kept between calls, so a steady state allocates nothing.
    std::vector<Source> sources_;
    std::vector<std::uint64_t> counts_;  // sources feeding each hall
    std::vector<std::uint8_t> flags_;    // hall fed through its inputs
    std::vector<Pair> pairs_;
    std::vector<stream::layers::Delayed> due_;
    std::vector<std::size_t> order_;
    std::vector<std::thread> threads_;

    std::uint64_t room_total_ns_ = 0;
    std::uint64_t last_room_ns_ = 0;
    std::uint64_t call_room_ns_ = 0;
    double rate_;
    std::uint64_t crossfade_frames_;  // 40 ms, at least 1
    std::uint64_t position_ = 0;      // frames rendered: the delay queues' clock
    std::uint64_t pedal_counter_ = 0;
    std::uint64_t level_counter_ = 0;
    std::uint64_t dropped_gone_ = 0;  // notes dropped by engines that went
    std::uint64_t started_gone_ = 0;  // notes started by engines that went
    bool pieces_ = false;
    bool real_time_ = false;
    stream::layers::LayerPool* pool_ = nullptr;  // the process's pool unless use_pool chose another
    Bin* bin_ = nullptr;
};

}  // namespace corvalune::stream
