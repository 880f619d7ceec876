/*
 * Builds the player a plug-in instance keeps: a Lite controller whose render side is handed to the
 * plug-in, together with the room and volume held as state text. make builds the controller, takes
 * its host side out under the player's lock, and applies any stored state. piano writes the state
 * out, and apply reads one back in.
 */
#include "app/window/hosted.hpp"

#include <mutex>
#include <utility>

namespace corvalune::live {

Result<HostedPlayer::Made> HostedPlayer::make(std::uint32_t rate, std::optional<std::string_view> state_text,
                                              const Opener& open, std::optional<app::Quality> quality) {
    Result<std::unique_ptr<Lite>> lite = Lite::make(rate, open, quality);
    if (!lite) return Error{lite.error()};
    // The constructor is private, so make_unique cannot reach it.
    std::unique_ptr<HostedPlayer> player(new HostedPlayer(std::move(lite).value()));
    std::unique_ptr<HostRender> host;
    {
        Player& p = player->lite().player();
        // The host side is moved out under host_lock, so the player's own pointer is left empty.
        const std::lock_guard hold(p.host_lock);
        host = std::move(p.host);
    }
    if (!host) return Error{"the player has no host side"};
    if (state_text) {
        const Result<State> state = lite::read_state(*state_text);
        if (!state) return Error{state.error()};
        // On any failure return, player and host are unique_ptrs and are destroyed with the call.
        if (Status s = player->apply(*state); !s) return Error{s.error()};
    }
    return Made{std::move(player), std::move(host)};
}

std::string HostedPlayer::piano() const {
    return state_text({lite_->room, lite_->volume});
}

Status HostedPlayer::apply(const State& state) {
    Lite& l = *lite_;
    if (state.room != l.room) {
        l.room = state.room;
        // Any build for the previous room is dropped before the new room's engine is built on this
        // thread.
        l.room_build.reset();
        if (Status s = l.put_piano(); !s) return s;
    }
    l.set_volume(state.volume);
    return {};
}

}  // namespace corvalune::live
