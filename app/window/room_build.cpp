#include "app/window/room_build.hpp"

#include <thread>
#include <utility>

#include "app/window/state.hpp"
#include "engine/params/selections.hpp"
#include "engine/util/fatal.hpp"

namespace corvalune::live {

namespace lite {

Params piano(std::size_t room) {
    Result<Params> preset = params::preset("default");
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
    return {.seed = seed, .dynamics = 18.0, .quality = quality};
}

void build_room(RoomBuildJob job) {
    BuiltEngine built = job.spec.build(job.params, job.rate);
    job.result.send(std::move(built));
}

void start_room_build(RoomBuildJob job) {
    std::thread(build_room, std::move(job)).detach();
}

}  // namespace corvalune::live
