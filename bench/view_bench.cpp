// The editor's cost per frame: one GUI pass of the player window (the
// toolkit's frame, Lite::frame under the kept player's lock, the state
// text's fingerprint) plus the paint through OpenGL and the buffer swap, at
// the view's default size of 1205 x 231, on a virtual X display with Mesa's
// software renderer. The editor paints at most every 15 ms (33 ms while
// sound plays, 200 ms idle).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/window/hosted.hpp"
#include "app/window/state.hpp"
#include "plugin/lib/view.hpp"
#include "plugin/lib/view_window.hpp"
#include "plugin/testing/x11_host.hpp"

extern char** environ;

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
        for (int n = 500 + ::getpid() % 300; n < 1000 && pid_ == 0; n += 11) {
            std::string lock = "/tmp/.X";
            lock += std::to_string(n);
            lock += "-lock";
            if (std::filesystem::exists(lock)) continue;
            start(n);
        }
    }
    ~VirtualX() {
        if (pid_ == 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    void start(int n) {
        // Appended, not added: g++ 12 warns falsely on "literal" + string.
        std::string name = ":";
        name += std::to_string(n);
        std::vector<std::string> args = {"Xvfb", name, "-nolisten", "tcp", "-screen", "0", "1400x600x24"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return;
        std::string socket = "/tmp/.X11-unix/X";
        socket += std::to_string(n);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
            if (std::filesystem::exists(socket)) {
                pid_ = pid;
                ::setenv("DISPLAY", name.c_str(), 1);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t pid_ = 0;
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
