#pragma once
// The player a plug-in instance keeps: a window controller made for a host,
// whose render side goes to the plug-in, and the room and volume as the state
// text the host stores in its project.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/live/host_render.hpp"
#include "app/window/lite.hpp"
#include "app/window/state.hpp"
#include "engine/util/result.hpp"

namespace corvalune::live {

class HostedPlayer {
public:
    struct Made;

    // The controller at the host's rate, its render side taken out, and the
    // state text applied when one is given. A failure leaves nothing running.
    // Without an opener the player is the host's alone; the quality is the
    // window's default unless given (see Lite::make).
    static Result<Made> make(std::uint32_t rate, std::optional<std::string_view> state_text,
                             const Opener& open = {}, std::optional<app::Quality> quality = std::nullopt);

    // The current state text.
    std::string piano() const;

    // Applies a room and a volume: a new room drops any room build in flight
    // and builds its engine at once on this thread (its failure ends the
    // operation, the room stored); the same room builds nothing. The volume is
    // clamped and stored.
    Status apply(const State& state);

    Lite& lite() { return *lite_; }
    const Lite& lite() const { return *lite_; }

private:
    explicit HostedPlayer(std::unique_ptr<Lite> lite) : lite_(std::move(lite)) {}
    std::unique_ptr<Lite> lite_;
};

struct HostedPlayer::Made {
    std::unique_ptr<HostedPlayer> player;
    std::unique_ptr<HostRender> host;
};

}  // namespace corvalune::live
