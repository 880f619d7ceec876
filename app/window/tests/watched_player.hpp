#pragma once
// Real host players whose layer mix a test can look into, to see which
// engine plays after a room is chosen or a state is applied.
#include <memory>
#include <vector>

#include "app/live/host_render.hpp"
#include "app/live/player.hpp"
#include "app/window/lite.hpp"
#include "engine/stream/layers.hpp"

namespace corvalune::live::testing {

// Opens real host players and remembers the layer mix of the last one.
struct Watched {
    stream::LayerMix* mix = nullptr;
    Opener opener() {
        return [this](double delay, std::uint32_t kind, std::uint32_t rate) -> Result<std::unique_ptr<Player>> {
            const Result<double> at = player::output_rate(kind, rate);
            if (!at) return Error{at.error()};
            auto m = std::make_unique<stream::LayerMix>(*at);
            mix = m.get();
            return Player::start(std::move(m), delay, kind, rate);
        };
    }
};

// Renders one host block so that the render side takes its commands.
inline void render(HostRender& host) {
    std::vector<float> left(256), right(256);
    host.render(left, right);
}

// The engine in the mix's first layer slot, if any.
inline const stream::Engine* playing(const stream::LayerMix& mix) {
    const auto& slot = mix.slot(0);
    return slot ? slot->engine.get() : nullptr;
}

}  // namespace corvalune::live::testing
