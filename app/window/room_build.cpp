/*
 * Builds room engines off the window's thread and keeps count of the worker threads still alive.
 * piano gives the engine parameters for a room, build_room turns a job into an engine and sends
 * the result once, and start_room_build hands that job to detach_worker. Every detached worker
 * adds one to a process-wide atomic before its thread starts and subtracts one only after its body
 * and everything the body captured are gone, so running_workers reaching zero means no worker
 * still holds anything.
 */
#include "app/window/room_build.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "app/window/state.hpp"
#include "engine/params/selections.hpp"
#include "engine/util/fatal.hpp"

namespace corvalune::live {

namespace lite {

Params piano(std::size_t room) {
    Result<Params> preset = params::preset("default");
    // A missing or failing "default" preset ends the process; there is no lighter fallback to
    // return.
    if (!preset) fatal("the default preset");
    Params params = std::move(preset).value();
    if (room < kRooms.size()) {
        const selections::Selector& space = selections::SPACE_LIST;
        if (const selections::Choice* choice = space.find(kRooms[room])) space.apply(*choice, params);
    }
    return params;
}

}  // namespace lite

app::EngineSpec window_engine_spec(std::uint64_t seed, app::Quality quality) {
    // Fields not named here keep the EngineSpec defaults.
    return {.seed = seed, .dynamics = 18.0, .quality = quality};
}

void build_room(RoomBuildJob job) {
    BuiltEngine built = job.spec.build(job.params, job.rate);
    job.result.send(std::move(built));
}

namespace {
std::atomic<std::size_t> g_running{0};
}  // namespace

void detach_worker(std::function<void()> body) {
    // The count goes up before the thread exists, so running_workers never misses a worker that
    // has not been scheduled yet.
    g_running.fetch_add(1);
    std::thread([body = std::move(body)]() mutable {
        body();
        body = nullptr;  // everything the worker held goes before it counts as ended
        g_running.fetch_sub(1);
    }).detach();
}

std::size_t running_workers() {
    return g_running.load();
}

void start_room_build(RoomBuildJob job) {
    // The job goes behind a shared_ptr so the lambda, which std::function requires to be copyable,
    // copies only the pointer; the body then moves the job out once.
    auto shared = std::make_shared<RoomBuildJob>(std::move(job));
    detach_worker([shared]() mutable { build_room(std::move(*shared)); });
}

}  // namespace corvalune::live
