// The editor's cost per frame: one GUI pass of the player window (the
// toolkit's frame, Lite::frame under the kept player's lock, the state
// text's fingerprint) plus the paint through OpenGL and the buffer swap, at
// the view's default size of 1205 x 231, on a virtual X display with Mesa's
// software renderer. The editor paints at most every 15 ms (33 ms while
// sound plays, 200 ms idle).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "app/desktop/tests/xvfb.hpp"
#include "app/window/hosted.hpp"
#include "app/window/state.hpp"
#include "plugin/lib/view.hpp"
#include "plugin/lib/view_window.hpp"
#include "plugin/testing/x11_host.hpp"

using namespace corvalune;
using namespace corvalune::testing;

namespace {

// An Xvfb of the benchmark's own unless a display is open to it already.
class VirtualX {
public:
    VirtualX() {
        if (::Display* d = XOpenDisplay(nullptr); d != nullptr) {
            XCloseDisplay(d);
            return;
        }
        xvfb_.emplace("1400x600x24");
        if (xvfb_->running()) ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    }

private:
    std::optional<Xvfb> xvfb_;
};

}  // namespace

static void BM_EditorPassAndPaint(benchmark::State& state) {
    const VirtualX display;
    HostWindow host_window(1300, 400);
    if (!host_window.open()) {
        state.SkipWithError("no X display");
        return;
    }
    auto made = live::HostedPlayer::make(48000, std::nullopt);
    if (!made) {
        state.SkipWithError(made.error().c_str());
        return;
    }
    auto kept = std::make_shared<plugin::KeptPlayer>();
    const std::uint64_t seen = live::told_of(made->player->piano());
    kept->kept = plugin::Kept{std::move(made->player), seen, 48000};
    RunLoop loop;
    PlugFrame frame(&loop);
    plugin::View* view = plugin::View::make(kept, std::make_shared<plugin::Host>());
    view->setFrame(&frame);
    if (view->attached(host_window.parent(), kPlatformTypeX11EmbedWindowID) != kResultOk) {
        view->release();
        state.SkipWithError("the view could not be attached");
        return;
    }
    // The first frames zoom the window and make the icon's texture.
    loop.pump(std::chrono::milliseconds(200));
    plugin::view::Window& window = *view->window();
    for (auto _ : state) window.pass();
    view->release();
}
BENCHMARK(BM_EditorPassAndPaint)->Unit(benchmark::kMillisecond)->MinTime(2.0);
