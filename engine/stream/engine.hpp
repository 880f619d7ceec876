#pragma once
// The one streaming interface every front end drives a piano through: events
// stamped with a frame offset inside the next stretch of sound, stereo sound
// in blocks of 1024 frames or (in piece mode) pieces of 1 to 1024, silence
// detection, announcements of coming notes, part counters, the layer set and
// the room hand-over. An engine is owned by one thread at a time and may be
// moved between threads as a whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/dsp/room.hpp"
#include "engine/stream/event.hpp"
#include "engine/stream/parts.hpp"
#include "engine/stream/stages.hpp"

namespace corvalune::stream {

// Frames of one whole block; pieces are at most this long.
inline constexpr std::size_t kBlock = 1024;

class LayerMix;

// An engine's room stage, its key text and its output gain, handed to a
// layered engine so that one room serves every layer with an equal key.
struct RoomHandOver {
    std::string key;
    std::optional<room::Room> room;
    float output_gain = 1.0f;
};

class Engine {
public:
    virtual ~Engine() = default;

    // Queues an event for the next block or piece. Events take effect in
    // ascending offset, equal offsets in queue order; an offset at or past the
    // end of that block or piece takes effect on its last frame.
    virtual void event(std::size_t offset, EventKind kind) = 0;

    // Renders one whole block into the first 1024 samples of both buffers.
    virtual void process(std::span<float> left, std::span<float> right) = 0;

    // Asks for piece mode; true when process_piece may be called with any
    // length from 1 to 1024 and consecutive pieces join seamlessly.
    virtual bool pieces() = 0;

    // Renders min(left.size(), 1024) frames; right holds at least as many.
    virtual void process_piece(std::span<float> left, std::span<float> right) = 0;

    // Nothing more can sound: no voice and no tail in any resonator,
    // convolver, delay line or room.
    virtual bool idle() const = 0;

    virtual std::size_t active_voices() const = 0;

    // Announces a coming note-on, in note-on order, so it can be built ahead.
    // Never blocks.
    virtual void prefetch(std::uint8_t key, std::uint8_t velocity) = 0;

    // Drops every announced note and every prefetched result not yet used.
    virtual void forget_announced() {}

    // Note-ons served from prefetched results.
    virtual std::size_t notes_ahead() const { return 0; }

    // The counters since the previous call, which resets them.
    virtual Parts take_parts() = 0;

    // The counters of the last rendered block or piece alone.
    virtual Parts last_piece() const = 0;

    // prefetch and event addressed to the layers that listen on a channel; a
    // single engine listens on every channel.
    virtual void prefetch_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity) {
        (void)channel;
        prefetch(key, velocity);
    }
    virtual void event_on(std::size_t offset, std::uint8_t channel, EventKind kind) {
        (void)channel;
        event(offset, kind);
    }

    // The layer set, when the engine is one.
    virtual LayerMix* layers() { return nullptr; }

    // Hands over the room and output gain; the engine then runs neither.
    virtual std::optional<RoomHandOver> take_room() { return std::nullopt; }

    // Tells the engine that it renders against a clock: a note-on whose note
    // is not ready then builds it only within a share of the block, and
    // otherwise waits for the prefetch workers (a little late) or, too late
    // to play, is dropped. Off, every note-on sounds on time however long
    // its build takes, as an offline render needs, and notes still waiting
    // from before start with the next block. An engine that builds nothing
    // ahead ignores it.
    virtual void real_time(bool on) { (void)on; }

    // Note-ons that real-time rendering dropped for want of time since the
    // engine was built.
    virtual std::uint64_t dropped_notes() const { return 0; }

    // Note-ons whose voice started since the engine was built, on time or
    // after waiting (a voice later let go at the voice cap counts too). With
    // dropped_notes, every note-on the engine took is counted once.
    virtual std::uint64_t started_notes() const { return 0; }

    // Lets the engine run the independent work of a block (the voices, the
    // body's and the room's convolvers) side by side on the work-stealing
    // pool, with the same result. Only for
    // offline rendering: a live audio thread must never wait on the pool. An
    // engine without such work ignores it.
    virtual void spread(bool on) { (void)on; }

    // The engine's whole block split into two stages that an offline render
    // may overlap, when it has them. The engine is idle after a block when
    // both stages said so after it. While the stages are in use the engine is
    // driven through them alone, apart from event_on, prefetch_on and
    // active_voices, which go with the first stage.
    virtual Stages* stages() { return nullptr; }
};

}  // namespace corvalune::stream
