#pragma once
// The record of one attached editor: its X11 child window and GL context,
// the GUI context and its OpenGL renderer, the queue of input waiting for the
// next GUI pass, and its place on the host's run loop. Made by
// View::attached, dropped by removed or by the view's last release.
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/window/input.hpp"
#include "engine/util/result.hpp"
#include "plugin/lib/counted.hpp"
#include "plugin/lib/plugin.hpp"
#include "plugin/lib/x11_window.hpp"
#include "plugin/vst3/view.hpp"

union _XEvent;

namespace corvalune::plugin::view {

using x11::XID;

// The frame timer's period on the host's run loop.
inline constexpr vst3::uint64 kTimerMs = 15;

// Draws the kept player's window into the current GUI pass under the kept
// player's lock, then fingerprints its state text: none when no player is
// kept, else whether the text changed since the fingerprint kept with it.
std::optional<bool> draw_kept(KeptPlayer& kept, ImGuiContext* ctx, const gui::FrameKeys& keys);

// Tells the host the project changed: parameter 5 flips between 0 and 1,
// setDirty(true) when the handler has IComponentHandler2, then the edit of
// parameter 5. The host record's lock is held only for the flip.
void tell_host(Host& host);

class Ticker;

class Window {
public:
    using Clock = std::chrono::steady_clock;

    // Opens the child window in `parent` and registers the frame timer and
    // the connection's descriptor with the run loop. Nothing stays made when
    // a step fails.
    static Result<std::unique_ptr<Window>> open(XID parent, int width, int height, std::shared_ptr<KeptPlayer> kept,
                                                std::shared_ptr<Host> host, Counted<vst3::Linux::IRunLoop> loop);

    // Leaves the run loop, lets go of the renderer, the GUI context, the GL
    // context and the window.
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The host's new size for the view, in pixels.
    void resize(int width, int height);

    // The run loop's calls: the frame timer, and input waiting on the
    // connection.
    void on_timer();
    void on_events();

    // One GUI pass over the queued input, then the paint, then (last, as it
    // calls the host) the host's notice of a changed state. The timer runs
    // it when input waits or a repaint is due; Expose at once.
    void pass();

    XID xid() const { return gl_->window(); }
    ImGuiContext* gui_context() const { return ctx_; }
    bool player_drawn() const { return player_drawn_; }
    // How many GUI passes have run.
    std::uint64_t passes() const { return passes_; }

private:
    Window() = default;

    // Takes every event waiting on the connection; answers whether one asks
    // for a paint now.
    bool read_events();
    void take(_XEvent& event, bool& paint);
    void key(_XEvent& event, bool down);
    void queue_at(int x, int y);

    std::unique_ptr<x11::GlWindow> gl_;
    ImGuiContext* ctx_ = nullptr;
    bool renderer_ = false;
    // Input in arrival order; pointer positions in pixels until the pass.
    std::vector<gui::InputEvent> queue_;
    // The modifier keys as the latest input event found them.
    gui::Mods mods_;
    Clock::time_point last_pass_;
    Clock::time_point next_paint_;
    std::shared_ptr<KeptPlayer> kept_;
    std::shared_ptr<Host> host_;
    int width_ = 1;
    int height_ = 1;
    bool player_drawn_ = false;
    std::uint64_t passes_ = 0;
    Counted<vst3::Linux::IRunLoop> loop_;
    Ticker* ticker_ = nullptr;
    bool on_loop_ = false;
};

}  // namespace corvalune::plugin::view
