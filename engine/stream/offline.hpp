#pragma once
// Offline rendering: a time-ordered event list drives any engine block by
// block, as fast as the machine allows, into two channels of the f32 samples
// the engine renders.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/stream/engine.hpp"
#include "engine/stream/event.hpp"
#include "engine/stream/render.hpp"
#include "engine/util/result.hpp"

namespace corvalune::stream {

// The cost of one rendered block.
struct BlockCost {
    // Compute time over playing time (1024 / rate seconds); 1 is real time.
    float load = 0.0f;
    // Note-ons handed to the engine for this block, modulo 65536.
    std::uint16_t note_ons = 0;
    // The engine's active voices after the block, at most 65535.
    std::uint16_t voices = 0;
};

// Two equally long channels of a raw render, kept as the engine renders
// them, so that finishing them needs no second copy.
struct Channels {
    std::vector<float> left;
    std::vector<float> right;
};

// Called with the fraction done (0 to 1) after each block, one call at a
// time but not always on the rendering caller's thread; returns whether to
// go on.
using Progress = std::function<bool(double)>;

// Called with the frames of a render as soon as they are settled, that is,
// sure to come out of render::finish_in_place (given the last event's time)
// as they are: in order, each frame once, one call at a time, not always on
// the rendering caller's thread. Whatever the finished render holds past the
// frames handed on is its rest.
using Settled = std::function<void(std::span<const float> left, std::span<const float> right)>;

// The note-ons the offline driver announces to the engine ahead of the ones
// it has played: well under what an engine keeps announced, and enough that
// its workers build the coming notes while it renders.
inline constexpr std::uint64_t kAnnouncedAhead = 64;

// Renders every event and then at most tail seconds more, ending early once
// the engine is idle after the last event's block. One cost record per block
// is appended to costs when given. A tail too long to count in frames
// (infinity, say) renders until the engine falls silent. Fails, before
// allocating, when the events alone span more frames than this machine's
// memory can hold, and when a render grows past that while it plays out.
// Every note-on is announced ahead (see kAnnouncedAhead), the engine
// spreads its convolvers over the work-stealing pool, and an engine with
// stages has them overlapped across blocks: the same sound, computed on more
// threads. When settled is given, the frames are handed on to it as they
// settle, on a thread of their own when the engine has stages.
Result<Channels> render_offline_watched(Engine& engine, std::span<const Event> events, double rate,
                                        double tail, std::vector<BlockCost>* costs,
                                        const Progress& progress, const Settled& settled = {});

// render_offline_watched with a progress callback that always goes on.
Result<Channels> render_offline_timed(Engine& engine, std::span<const Event> events, double rate,
                                      double tail, std::vector<BlockCost>* costs);

// Bytes allowed for one frame of a streaming render: the f32 pair the render
// holds, finished in place, and room beside it for what the callers make of
// it (the video's cut copy, the encoded stream).
inline constexpr std::uint64_t kFrameBytes = 2 * sizeof(double) + 2 * sizeof(float);

// The most frames a render may hold: half the physical memory, at the bytes a
// frame costs at the render's peak.
std::uint64_t frame_limit(std::uint64_t bytes_per_frame = kFrameBytes);

// The refusal of a render of that many frames: "the render would be {} frames
// long ({} hours), more than this machine's memory can hold".
std::string too_long(std::uint64_t frames, double rate);

// render::finish_in_place with the whole length and no oscillator count.
Rendered package(Channels channels, double last_time, std::size_t notes, std::uint32_t rate);

}  // namespace corvalune::stream
