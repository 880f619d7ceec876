#include "plugin/lib/view_window.hpp"

#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cfloat>
#include <string_view>
#include <utility>

#include "app/window/gui.hpp"
#include "app/window/hosted.hpp"
#include "app/window/state.hpp"
#include "engine/util/utf8.hpp"
#include "plugin/lib/params.hpp"
#include "plugin/lib/x11_keys.hpp"

// Last: Xlib's macros must not meet the project's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <epoxy/gl.h>

namespace corvalune::plugin::view {

using namespace vst3;

// The run loop's handle on a window: one object for the timer and the
// descriptor, counted, since the host holds references of its own while it
// is registered. The window cuts the link before it goes.
class Ticker final : public Linux::ITimerHandler, public Linux::IEventHandler {
public:
    explicit Ticker(Window* target) : target_(target) {}

    tresult queryInterface(const TUID id, void** obj) override {
        if (obj == nullptr) return kInvalidArgument;
        if (same_uid(id, FUnknown::iid) || same_uid(id, Linux::ITimerHandler::iid)) {
            *obj = static_cast<Linux::ITimerHandler*>(this);
        } else if (same_uid(id, Linux::IEventHandler::iid)) {
            *obj = static_cast<Linux::IEventHandler*>(this);
        } else {
            *obj = nullptr;
            return kNoInterface;
        }
        addRef();
        return kResultOk;
    }
    uint32 addRef() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32 release() override {
        const uint32 left = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

    void onTimer() override {
        if (target_ != nullptr) target_->on_timer();
    }
    void onFDIsSet(int) override {
        if (target_ != nullptr) target_->on_events();
    }

    void cut() { target_ = nullptr; }

private:
    ~Ticker() = default;
    std::atomic<uint32> count_{1};
    Window* target_;
};

namespace {

// A pointer that left the window: the toolkit's "no position".
constexpr float kGone = -FLT_MAX;

// The character a keysym types when no input method turns it into text:
// Latin-1 keysyms are their own code points, Unicode keysyms carry theirs.
char32_t typed(KeySym sym) {
    if (sym >= 0x20 && sym <= 0xFF) return static_cast<char32_t>(sym);
    if (sym >= 0x01000100 && sym <= 0x0110FFFF) return static_cast<char32_t>(sym - 0x01000000);
    return 0;
}

// A piece of queued input with its pointer positions in points.
std::vector<gui::InputEvent> in_points(std::vector<gui::InputEvent> piece, float pixels_per_point) {
    for (gui::InputEvent& e : piece) {
        if (e.kind != gui::InputEvent::Kind::move || e.position.x == kGone) continue;
        e.position = ImVec2(e.position.x / pixels_per_point, e.position.y / pixels_per_point);
    }
    return piece;
}

}  // namespace

std::optional<bool> draw_kept(KeptPlayer& kept, ImGuiContext* ctx, const gui::FrameKeys& keys) {
    const std::lock_guard lock(kept.lock);
    if (!kept.kept) return std::nullopt;
    Kept& k = *kept.kept;
    k.player->lite().frame(ctx, keys);
    const std::uint64_t now = live::told_of(k.player->piano());
    const bool changed = now != k.told;
    k.told = now;
    return changed;
}

void tell_host(Host& host) {
    double value = 0.0;
    Counted<IComponentHandler> handler;
    {
        const std::lock_guard lock(host.lock);
        host.piano_edited = host.piano_edited < 0.5 ? 1.0 : 0.0;
        value = host.piano_edited;
        handler = Counted<IComponentHandler>::share(host.handler.get());
    }
    if (!handler) return;
    void* second = nullptr;
    if (handler->queryInterface(IComponentHandler2::iid.data(), &second) == kResultOk && second != nullptr) {
        const auto dirty = Counted<IComponentHandler2>::adopt(static_cast<IComponentHandler2*>(second));
        dirty->setDirty(1);
    }
    handler->beginEdit(kPianoEdited);
    handler->performEdit(kPianoEdited, value);
    handler->endEdit(kPianoEdited);
}

Result<std::unique_ptr<Window>> Window::open(XID parent, int width, int height, std::shared_ptr<KeptPlayer> kept,
                                             std::shared_ptr<Host> host, Counted<Linux::IRunLoop> loop) {
    Result<std::unique_ptr<x11::GlWindow>> gl = x11::GlWindow::open(parent, width, height);
    if (!gl) return Error{gl.error()};
    std::unique_ptr<Window> w(new Window);
    w->gl_ = std::move(gl).value();
    w->kept_ = std::move(kept);
    w->host_ = std::move(host);
    w->width_ = std::max(width, 1);
    w->height_ = std::max(height, 1);
    // Held keys repeat as presses without releases between them.
    XkbSetDetectableAutoRepeat(w->gl_->display(), True, nullptr);
    {
        const x11::Current current = w->gl_->make_current();
        ImGuiContext* before = ImGui::GetCurrentContext();
        w->ctx_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(w->ctx_);
        // The renderer picks its shader version for the context.
        w->renderer_ = ImGui_ImplOpenGL3_Init(nullptr);
        ImGui::SetCurrentContext(before);
        if (!w->renderer_) return Error{"the editor's OpenGL renderer could not be made"};
    }
    gui::prepare(w->ctx_);
    {
        const gui::Current in(w->ctx_);
        gui::map_keys(ImGui::GetIO());
    }
    w->last_pass_ = Clock::now();
    w->next_paint_ = w->last_pass_;

    w->ticker_ = new Ticker(w.get());
    w->loop_ = std::move(loop);
    const bool timer = w->loop_->registerTimer(w->ticker_, kTimerMs) == kResultOk;
    const bool events = w->loop_->registerEventHandler(w->ticker_, w->gl_->descriptor()) == kResultOk;
    w->on_loop_ = true;
    if (!timer || !events) return Error{"the host's run loop refused the editor's timer"};
    return w;
}

Window::~Window() {
    if (on_loop_) {
        loop_->unregisterTimer(ticker_);
        loop_->unregisterEventHandler(ticker_);
    }
    if (ticker_ != nullptr) {
        ticker_->cut();
        ticker_->release();
    }
    if (ctx_ != nullptr) {
        {
            const x11::Current current = gl_->make_current();
            const gui::Current in(ctx_);
            if (renderer_) ImGui_ImplOpenGL3_Shutdown();
            // The icon's texture goes while the window's context is current.
            gui::release_extras(ctx_);
        }
        ImGui::DestroyContext(ctx_);
    }
    gl_.reset();
}

void Window::resize(int width, int height) {
    gl_->resize(width, height);
}

void Window::on_timer() {
    // Xlib may have read events into its queue while the descriptor was not
    // watched (during a pass), so the timer takes them too.
    const bool paint = read_events();
    // A window the host destroyed with its own is not painted any more.
    if (!gl_->alive()) return;
    if (paint || !queue_.empty() || Clock::now() >= next_paint_) pass();
}

void Window::on_events() {
    if (read_events() && gl_->alive()) pass();
}

bool Window::read_events() {
    Display* display = gl_->display();
    bool paint = false;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (XFilterEvent(&event, None)) continue;
        if (event.xany.window == gl_->window()) take(event, paint);
    }
    return paint;
}

void Window::queue_at(int x, int y) {
    queue_.push_back(gui::InputEvent::moved(ImVec2(static_cast<float>(x), static_cast<float>(y))));
}

void Window::take(XEvent& event, bool& paint) {
    constexpr unsigned kButtons = Button1Mask | Button2Mask | Button3Mask;
    switch (event.type) {
        case Expose:
            if (event.xexpose.count == 0) paint = true;
            break;
        case ConfigureNotify:
            width_ = std::max(event.xconfigure.width, 1);
            height_ = std::max(event.xconfigure.height, 1);
            next_paint_ = Clock::now();
            break;
        case DestroyNotify:
            gl_->destroyed();
            break;
        case MotionNotify:
            mods_ = x11::mods_of(event.xmotion.state);
            queue_at(event.xmotion.x, event.xmotion.y);
            break;
        case ButtonPress:
        case ButtonRelease: {
            const XButtonEvent& b = event.xbutton;
            mods_ = x11::mods_of(b.state);
            const bool down = event.type == ButtonPress;
            if (b.button >= Button1 && b.button <= Button3) {
                // X numbers the middle button 2, the toolkit the secondary 1.
                const int button = b.button == Button1 ? 0 : b.button == Button3 ? 1 : 2;
                // The press takes the keyboard; the pointer stays with this
                // window until the release (X's implicit grab).
                if (down) gl_->focus(b.time);
                queue_at(b.x, b.y);
                queue_.push_back(gui::InputEvent::clicked(button, down));
            } else if (down && (b.button == Button4 || b.button == Button5)) {
                queue_.push_back(gui::InputEvent::wheel(ImVec2(0.0f, b.button == Button4 ? 1.0f : -1.0f)));
            }
            break;
        }
        case LeaveNotify:
            // While a button is held the window keeps the pointer.
            if ((event.xcrossing.state & kButtons) == 0) queue_.push_back(gui::InputEvent::moved(ImVec2(kGone, kGone)));
            break;
        case KeyPress:
            key(event, true);
            break;
        case KeyRelease:
            key(event, false);
            break;
        default:
            break;
    }
}

void Window::key(XEvent& any, bool down) {
    XKeyEvent& event = any.xkey;
    mods_ = x11::mods_of(event.state);
    char bytes[64];
    KeySym sym = NoSymbol;
    XLookupString(&event, bytes, sizeof bytes, &sym, nullptr);
    if (const std::optional<gui::Key> k = x11::key_of(sym, event.state)) {
        const gui::Mods mods = x11::mods_of(event.state);
        queue_.push_back(down ? gui::InputEvent::pressed(*k, mods) : gui::InputEvent::released(*k, mods));
    }
    // Text comes with presses only, and not with Ctrl or Alt held, which
    // make commands of letters.
    if (!down || (event.state & (ControlMask | Mod1Mask)) != 0) return;
    std::u32string text;
    if (XIC input = gl_->input_context(); input != nullptr) {
        KeySym ignored = NoSymbol;
        int status = 0;  // Xlib's Status
        const int n = Xutf8LookupString(input, &event, bytes, sizeof bytes, &ignored, &status);
        if ((status == XLookupChars || status == XLookupBoth) && n > 0) {
            text = utf8::decode(std::string_view(bytes, static_cast<std::size_t>(n)));
        }
    } else if (const char32_t c = typed(sym); c != 0) {
        text.push_back(c);
    }
    for (const char32_t c : text) {
        if (x11::is_text(c)) queue_.push_back(gui::InputEvent::typed(c));
    }
}

void Window::pass() {
    ++passes_;
    bool changed = false;
    {
        const x11::Current current = gl_->make_current();
        const gui::Current in(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        const std::vector<gui::InputEvent> queued = std::exchange(queue_, {});
        for (const std::vector<gui::InputEvent>& piece : gui::split(queued)) {
            if (gui::begin_frame(ctx_)) {
                ImGui_ImplOpenGL3_DestroyFontsTexture();
                ImGui_ImplOpenGL3_CreateFontsTexture();
            }
            const float ppp = gui::pixels_per_point(ctx_);
            io.DisplaySize = ImVec2(static_cast<float>(width_) / ppp, static_cast<float>(height_) / ppp);
            const Clock::time_point now = Clock::now();
            io.DeltaTime = std::max(std::chrono::duration<float>(now - last_pass_).count(), 1e-4f);
            last_pass_ = now;
            // Clicks and the wheel see the modifiers held; key events carry
            // their own.
            io.KeyCtrl = mods_.ctrl;
            io.KeyShift = mods_.shift;
            io.KeyAlt = mods_.alt;
            io.KeySuper = mods_.super;
            const gui::FrameKeys keys = gui::feed(io, in_points(piece, ppp));
            ImGui_ImplOpenGL3_NewFrame();
            ImGui::NewFrame();
            const std::optional<bool> drawn = draw_kept(*kept_, ctx_, keys);
            ImGui::Render();
            if (drawn) {
                player_drawn_ = true;
                changed = changed || *drawn;
            }
        }
        // A new zoom takes effect in the next pass: that one comes at the
        // next tick, so the window is never shown long at the old zoom.
        const std::optional<double> after = gui::take_repaint(ctx_);
        const double delay = gui::extras(ctx_).wanted_scale ? 0.0 : after ? std::clamp(*after, 0.0, 1.0) : 0.2;
        next_paint_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));

        glViewport(0, 0, width_, height_);
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        gl_->swap();
    }
    XFlush(gl_->display());
    // Last: the host may do anything in its handler, even remove the view,
    // so the host record is held here for the call.
    if (changed) {
        const std::shared_ptr<Host> host = host_;
        tell_host(*host);
    }
}

}  // namespace corvalune::plugin::view
