#pragma once
// The room table's engine parameters and the room-build worker: the engine of
// a room is built on a thread of its own and handed back once.
#include <cstddef>
#include <functional>
#include <memory>

#include "app/sound/sound.hpp"
#include "app/window/oneshot.hpp"
#include "engine/params/params.hpp"
#include "engine/stream/engine.hpp"
#include "engine/util/result.hpp"

namespace corvalune::live {

using BuiltEngine = Result<std::unique_ptr<stream::Engine>>;

namespace lite {

// The engine preset "default" with the room's Space choice applied (an index
// past the table, or a name the list lacks, leaves the preset as it is).
Params piano(std::size_t room);

}  // namespace lite

// The window's engine settings: dynamics 18 dB, seed and quality as given.
app::EngineSpec window_engine_spec(std::uint64_t seed, app::Quality quality);

struct RoomBuildJob {
    app::EngineSpec spec;
    Params params;
    double rate = 0.0;
    OneshotSender<BuiltEngine> result;
};

// Builds the engine (the slow step) and sends it, or the builder's error
// text. Runs the job on the calling thread.
void build_room(RoomBuildJob job);

// build_room on a detached thread of its own. The thread owns everything it
// touches, so it may outlive whoever started it.
void start_room_build(RoomBuildJob job);

// Runs a worker's body on a detached thread, counted while it runs.
void detach_worker(std::function<void()> body);

// The window's worker threads (room builds, renders) still running in the
// process: what has to end before the process may (tests wait for it).
std::size_t running_workers();

}  // namespace corvalune::live
