#pragma once
// Offline rendering: a time-ordered event list drives any engine block by
// block, as fast as the machine allows, into two channels of f64 samples.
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

// Two equally long channels of a raw render.
struct Channels {
    std::vector<double> left;
    std::vector<double> right;
};

// Called with the fraction done (0 to 1); returns whether to go on.
using Progress = std::function<bool(double)>;

// Renders every event and then at most tail seconds more, ending early once
// the engine is idle after the last event's block. One cost record per block
// is appended to costs when given. A tail too long to count in frames
// (infinity, say) renders until the engine falls silent. Fails, before
// allocating, when the events alone span more frames than this machine's
// memory can hold, and when a render grows past that while it plays out.
Result<Channels> render_offline_watched(Engine& engine, std::span<const Event> events, double rate,
                                        double tail, std::vector<BlockCost>* costs,
                                        const Progress& progress);

// render_offline_watched with a progress callback that always goes on.
Result<Channels> render_offline_timed(Engine& engine, std::span<const Event> events, double rate,
                                      double tail, std::vector<BlockCost>* costs);

// Bytes one frame costs at the peak of a streaming render: the raw f64 pair
// and the finished f32 pair side by side.
inline constexpr std::uint64_t kFrameBytes = 2 * sizeof(double) + 2 * sizeof(float);

// The most frames a render may hold: half the physical memory, at the bytes a
// frame costs at the render's peak.
std::uint64_t frame_limit(std::uint64_t bytes_per_frame = kFrameBytes);

// The refusal of a render of that many frames: "the render would be {} frames
// long ({} hours), more than this machine's memory can hold".
std::string too_long(std::uint64_t frames, double rate);

// render::finish with gain 1, the whole length and no oscillator count.
Rendered package(Channels channels, double last_time, std::size_t notes, std::uint32_t rate);

}  // namespace corvalune::stream
