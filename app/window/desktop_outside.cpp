// This desktop's outside parts of the stand-alone window. A file of its own,
// so that a program that never stands the window alone (the plug-in) links
// none of them.
#include <utility>

#include "app/desktop/shell.hpp"
#include "app/osc/player/player_link.hpp"
#include "app/window/outside.hpp"
#include "app/window/lite.hpp"

namespace corvalune::live {
namespace {

// The OSC link on a live player, as the window polls it.
class OscLink final : public Link {
public:
    explicit OscLink(osc::OscIn in) : in_(std::move(in)) {}
    std::uint16_t port() const override { return in_.port(); }
    std::optional<osc::VideoAsk> take_video() override { return in_.take_video(); }
    std::optional<osc::RenderAsk> take_render() override { return in_.take_render(); }
    std::optional<osc::PresetAsk> take_preset() override { return in_.take_preset(); }

private:
    osc::OscIn in_;
};

}  // namespace

Outside Outside::desktop() {
    Outside o;
    o.open = open_player;
    o.listen = [](std::uint16_t port, const Player& player, std::string name) -> Result<std::unique_ptr<Link>> {
        Result<osc::OscIn> in = osc::listen(port, player, std::move(name));
        if (!in) return Error{in.error()};
        return std::unique_ptr<Link>(std::make_unique<OscLink>(std::move(in).value()));
    };
    o.show_in_folder = [](const std::filesystem::path& path) { return desktop::show_in_folder(path); };
    o.midi_box = [](const std::optional<std::filesystem::path>& last) { return browse::midi_file(std::nullopt, last); };
    o.picture_box = [](browse::Kind kind) { return browse::open_box(std::move(kind)); };
    o.colour_box = [](browse::Rgb initial) { return browse::colour(initial); };
    o.settings = video::choices_file();
    o.now = [] { return std::chrono::steady_clock::now(); };
    return o;
}

}  // namespace corvalune::live
