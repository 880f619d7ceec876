// The editor view on a virtual X display with Mesa: the test plays the host,
// with its own window, run loop and component handler, and a kept player of
// its own made as the plug-in makes one. It injects input with XTest and
// reads the painted pixels back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop/tests/virtual_display.hpp"
#include "app/window/gui.hpp"
#include "app/window/hosted.hpp"
#include "app/window/state.hpp"
#include "plugin/lib/view.hpp"
#include "plugin/lib/view_window.hpp"
#include "plugin/lib/x11_keys.hpp"
#include "plugin/testing/x11_host.hpp"

#include <X11/keysym.h>
#include <epoxy/glx.h>

using namespace corvalune;
using namespace corvalune::testing;
using corvalune::plugin::View;

// Mesa keeps a few blocks to the end that the leak checker can neither name
// nor suppress; what is allocated while GL lives here is left out of the
// leak check (every other sanitizer check stays on). Weak: present only in
// sanitizer builds.

namespace {

using namespace std::chrono_literals;

TEST(ViewKeys, KeysymsBecomeThePlayerWindowsKeys) {
    using gui::Key;
    struct Row {
        KeySym sym;
        unsigned state;
        std::optional<Key> key;
    };
    const Row rows[] = {
        {XK_Escape, 0, Key::escape},        {XK_F1, 0, Key::f1},           {XK_F2, 0, Key::f2},
        {XK_space, 0, Key::space},          {XK_Return, 0, Key::enter},    {XK_KP_Enter, 0, Key::enter},
        {XK_Prior, Mod1Mask, Key::page_up}, {XK_Next, 0, Key::page_down},  {XK_KP_Left, 0, Key::left},
        {XK_Delete, 0, Key::del},           {XK_BackSpace, 0, Key::backspace}, {XK_ISO_Left_Tab, ShiftMask, Key::tab},
        // The help table's letters and signs, shifted or not.
        {XK_plus, ShiftMask, Key::plus},    {XK_KP_Add, 0, Key::plus},     {XK_equal, 0, Key::equals},
        {XK_minus, 0, Key::minus},          {XK_KP_Subtract, 0, Key::minus}, {XK_h, 0, Key::h},
        {XK_H, ShiftMask, Key::h},          {XK_a, LockMask, Key::a},
        // R only with Ctrl; other letters, digits and F4 are no keys.
        {XK_r, ControlMask, Key::r},        {XK_R, ControlMask | ShiftMask, Key::r}, {XK_r, 0, std::nullopt},
        {XK_b, ControlMask, std::nullopt},  {XK_1, 0, std::nullopt},       {XK_F4, Mod1Mask, std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(plugin::x11::key_of(row.sym, row.state), row.key) << XKeysymToString(row.sym);

    const gui::Mods mods = plugin::x11::mods_of(ShiftMask | Mod1Mask);
    EXPECT_TRUE(mods.shift && mods.alt);
    EXPECT_FALSE(mods.ctrl || mods.super);

    for (const char32_t c : {U' ', U'a', U'~', U'\u00A0', U'\u00E9', U'\U0001F3B9'}) EXPECT_TRUE(plugin::x11::is_text(c));
    for (const char32_t c : {U'\u0000', U'\u001F', U'\u007F', U'\u0080', U'\u009F'}) EXPECT_FALSE(plugin::x11::is_text(c));
    EXPECT_FALSE(plugin::x11::is_text(0xD800));
    EXPECT_FALSE(plugin::x11::is_text(0x110000));
}

TEST(ViewSize, TheSizeConstraintKeepsTheDesignProportions) {
    struct Row {
        ViewRect asked;
        ViewRect given;
    };
    const Row rows[] = {
        {{0, 0, 500, 10}, {0, 0, 640, 123}},
        {{0, 0, 1606, 1}, {0, 0, 1606, 308}},
        {{0, 0, 10000, 5000}, {0, 0, 6400, 1227}},
        {{0, 0, 1205, 231}, {0, 0, 1205, 231}},
        {{100, 50, 903, 0}, {100, 50, 903, 50 + 154}},
        {{20, 30, 10, 40}, {20, 30, 660, 153}},          // a negative width is the narrowest
        {{-2147483647, 0, 2147483647, 0}, {-2147483647, 0, -2147477247, 1227}},
    };
    auto shared = std::make_shared<plugin::KeptPlayer>();
    View* view = View::make(shared, std::make_shared<plugin::Host>());
    for (const Row& row : rows) {
        ViewRect r = row.asked;
        ASSERT_EQ(view->checkSizeConstraint(&r), kResultOk);
        EXPECT_EQ(r.left, row.given.left);
        EXPECT_EQ(r.top, row.given.top);
        EXPECT_EQ(r.right, row.given.right) << row.asked.right - row.asked.left;
        EXPECT_EQ(r.bottom, row.given.bottom) << row.asked.right - row.asked.left;
    }
    EXPECT_EQ(view->checkSizeConstraint(nullptr), kInvalidArgument);
    EXPECT_EQ(view->canResize(), kResultTrue);

    ViewRect size{};
    ASSERT_EQ(view->getSize(&size), kResultOk);
    EXPECT_EQ(size.right, 1205);
    EXPECT_EQ(size.bottom, 231);
    ViewRect empty{10, 10, 10, 10};
    ASSERT_EQ(view->onSize(&empty), kResultOk);
    ASSERT_EQ(view->getSize(&size), kResultOk);
    EXPECT_EQ(size.left, 0);
    EXPECT_EQ(size.right, 1);
    EXPECT_EQ(size.bottom, 1);
    EXPECT_EQ(view->getSize(nullptr), kInvalidArgument);
    EXPECT_EQ(view->onSize(nullptr), kInvalidArgument);

    EXPECT_EQ(view->isPlatformTypeSupported("X11EmbedWindowID"), kResultOk);
    for (const char* type : {"HWND", "x11embedwindowid", "X11EmbedWindowID ", "NSView", ""}) {
        EXPECT_EQ(view->isPlatformTypeSupported(type), kResultFalse) << type;
    }
    EXPECT_EQ(view->isPlatformTypeSupported(nullptr), kResultFalse);
    EXPECT_EQ(view->onWheel(1.0f), kResultFalse);
    EXPECT_EQ(view->onKeyDown(u'a', 0, 0), kResultFalse);
    EXPECT_EQ(view->onKeyUp(u'a', 0, 0), kResultFalse);
    EXPECT_EQ(view->onFocus(1), kResultOk);

    void* face = nullptr;
    ASSERT_EQ(view->queryInterface(IPlugView::iid.data(), &face), kResultOk);
    EXPECT_EQ(face, static_cast<IPlugView*>(view));
    EXPECT_EQ(view->queryInterface(IPlugFrame::iid.data(), &face), kNoInterface);
    EXPECT_EQ(face, nullptr);
    EXPECT_EQ(view->release(), 1u);
    EXPECT_EQ(view->release(), 0u);
    // The view let go of the kept player.
    EXPECT_EQ(shared.use_count(), 1);
}

class ViewOnDisplay : public VirtualDisplay {
protected:
    std::string screen() const override { return "1400x600x24"; }

    void SetUp() override {
        VirtualDisplay::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        hide_leaks();
        host_window_ = std::make_unique<HostWindow>(1300, 400);
        ASSERT_TRUE(host_window_->open());
        host_ = std::make_shared<plugin::Host>();
        kept_ = std::make_shared<plugin::KeptPlayer>();
    }

    void TearDown() override {
        if (view_ != nullptr) {
            EXPECT_EQ(view_->release(), 0u);
        }
        view_ = nullptr;
        if (host_) {
            std::lock_guard lock(host_->lock);
            host_->handler = {};
        }
        kept_.reset();
        host_window_.reset();
        EXPECT_EQ(handler_.refs, 1);
        EXPECT_EQ(plain_handler_.refs, 1);
        EXPECT_EQ(frame_.refs, 1);
        EXPECT_EQ(loop_.refs, 1);
        EXPECT_TRUE(loop_.handlers.empty());
        EXPECT_TRUE(loop_.timers.empty());
        VirtualDisplay::TearDown();
    }

    // A player kept as the plug-in keeps one, with its fingerprint.
    void keep_player(std::optional<std::string_view> state = std::nullopt) {
        auto made = live::HostedPlayer::make(48000, state, {}, app::Quality::Draft);
        ASSERT_TRUE(made) << made.error();
        render_ = std::move(made->host);
        std::lock_guard lock(kept_->lock);
        const std::uint64_t seen = live::told_of(made->player->piano());
        kept_->kept = plugin::Kept{std::move(made->player), seen, 48000};
    }

    // The kept player's state text.
    std::string piano() {
        std::lock_guard lock(kept_->lock);
        return kept_->kept->player->piano();
    }

    // A view with the frame set and attached to the host's window.
    void attach() {
        view_ = View::make(kept_, host_);
        ASSERT_EQ(view_->setFrame(&frame_), kResultOk);
        ASSERT_EQ(view_->attached(host_window_->parent(), kPlatformTypeX11EmbedWindowID), kResultOk);
        ASSERT_NE(view_->window(), nullptr);
    }

    void spy(SpyHandler& handler) {
        std::lock_guard lock(host_->lock);
        host_->handler = plugin::Counted<IComponentHandler>::share(&handler);
    }

    // Pumps until the window has drawn the player at the zoom that fits it.
    bool zoomed() {
        return loop_.pump_until([&] {
            return view_->window()->player_drawn() &&
                   gui::pixels_per_point(view_->window()->gui_context()) == 0.75f;
        });
    }
    // Pumps until the view has run n more GUI passes.
    void passes(std::uint64_t n) {
        const std::uint64_t until = view_->window()->passes() + n;
        EXPECT_TRUE(loop_.pump_until([&] { return view_->window()->passes() >= until; }));
    }
    bool shows(int x, int y, std::uint32_t colour) {
        return loop_.pump_until([&] { return host_window_->pixel(x, y) == colour; });
    }
    bool plays(const std::string& state) {
        return loop_.pump_until([&] { return piano() == state; });
    }
    // Pumps until the handler has had n calls, and a pass more.
    bool told(std::size_t n) {
        const bool came = loop_.pump_until([&] { return handler_.calls.size() >= n; });
        passes(1);
        return came;
    }

    double piano_edited() {
        std::lock_guard lock(host_->lock);
        return host_->piano_edited;
    }

    // The handlers outlive the host record's reference to them.
    SpyHandler handler_;
    SpyHandler plain_handler_{false};
    std::unique_ptr<HostWindow> host_window_;
    RunLoop loop_;
    PlugFrame frame_{&loop_};
    std::shared_ptr<plugin::Host> host_;
    std::shared_ptr<plugin::KeptPlayer> kept_;
    std::unique_ptr<live::HostRender> render_;
    View* view_ = nullptr;
};

TEST_F(ViewOnDisplay, AttachedNeedsTheRightTypeAParentAndTheHostsRunLoop) {
    view_ = View::make(kept_, host_);
    // No frame, then a frame without a run loop: the editor has no thread
    // of its own to run on.
    EXPECT_EQ(view_->attached(host_window_->parent(), kPlatformTypeX11EmbedWindowID), kResultFalse);
    PlugFrame lonely;
    ASSERT_EQ(view_->setFrame(&lonely), kResultOk);
    EXPECT_EQ(lonely.refs, 2);
    EXPECT_EQ(view_->attached(host_window_->parent(), kPlatformTypeX11EmbedWindowID), kResultFalse);
    ASSERT_EQ(view_->setFrame(&frame_), kResultOk);
    EXPECT_EQ(lonely.refs, 1);
    EXPECT_EQ(view_->attached(host_window_->parent(), "HWND"), kResultFalse);
    EXPECT_EQ(view_->attached(host_window_->parent(), nullptr), kResultFalse);
    EXPECT_EQ(view_->attached(nullptr, kPlatformTypeX11EmbedWindowID), kResultFalse);
    // A window id that names no window.
    EXPECT_EQ(view_->attached(reinterpret_cast<void*>(std::uintptr_t{0x7FFFFF}), kPlatformTypeX11EmbedWindowID),
              kResultFalse);
    EXPECT_TRUE(host_window_->children().empty());
    EXPECT_TRUE(loop_.timers.empty());

    ASSERT_EQ(view_->attached(host_window_->parent(), kPlatformTypeX11EmbedWindowID), kResultOk);
    EXPECT_EQ(view_->attached(host_window_->parent(), kPlatformTypeX11EmbedWindowID), kResultFalse);
    ASSERT_EQ(host_window_->children().size(), 1u);
    ASSERT_EQ(loop_.timers.size(), 1u);
    EXPECT_EQ(loop_.timers[0].period, 15ms);
    EXPECT_EQ(loop_.handlers.size(), 1u);
    ASSERT_EQ(view_->setFrame(nullptr), kResultOk);
    EXPECT_EQ(frame_.refs, 1);
}

TEST_F(ViewOnDisplay, ThePlayerWindowIsPaintedAndTheHostsContextKept) {
    keep_player();
    // The host draws with GL of its own on this thread.
    Display* display = host_window_->display;
    int count = 0;
    const int attributes[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, None};
    GLXFBConfig* configs = glXChooseFBConfig(display, DefaultScreen(display), attributes, &count);
    ASSERT_GT(count, 0);
    GLXContext own = glXCreateNewContext(display, configs[0], GLX_RGBA_TYPE, nullptr, True);
    XFree(configs);
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(glXMakeContextCurrent(display, host_window_->window, host_window_->window, own));

    attach();
    const std::vector<Window> children = host_window_->children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(host_window_->property(children[0], "_XEMBED_INFO"), (std::vector<long>{0, 1}));
    EXPECT_EQ(host_window_->size_of(children[0]), (std::array<unsigned, 2>{1205, 231}));
    // The window fits the design size: 0.75 pixels per point.
    ASSERT_TRUE(zoomed());
    EXPECT_EQ(glXGetCurrentContext(), own);
    EXPECT_EQ(glXGetCurrentDrawable(), host_window_->window);
    // The panel's fill inside the view, the host's grey beside it.
    EXPECT_TRUE(shows(1100, 200, gui::colour::panel));
    EXPECT_EQ(host_window_->pixel(1250, 100), 0x808080u);
    EXPECT_EQ(glXGetCurrentContext(), own);

    // The host makes the view larger; the paint follows.
    ViewRect larger{0, 0, 1290, 390};
    ASSERT_EQ(view_->onSize(&larger), kResultOk);
    EXPECT_TRUE(shows(1280, 380, gui::colour::panel));
    EXPECT_EQ(host_window_->size_of(children[0]), (std::array<unsigned, 2>{1290, 390}));

    EXPECT_EQ(view_->removed(), kResultOk);
    EXPECT_EQ(glXGetCurrentContext(), own);
    glXMakeContextCurrent(display, None, None, nullptr);
    glXDestroyContext(display, own);
}

TEST_F(ViewOnDisplay, WithoutAPlayerTheViewIsBlackAndTellsNothing) {
    spy(handler_);
    attach();
    EXPECT_TRUE(shows(600, 100, 0x000000));
    host_window_->click(100, 100);
    host_window_->key(XK_KP_Add);
    passes(3);
    EXPECT_FALSE(view_->window()->player_drawn());
    EXPECT_EQ(host_window_->pixel(600, 100), 0x000000u);
    EXPECT_TRUE(handler_.calls.empty());
    EXPECT_EQ(piano_edited(), 0.0);
}

TEST_F(ViewOnDisplay, KeysReachThePlayerWindowAndAChangedStateIsToldToTheHost) {
    keep_player();
    spy(handler_);
    attach();
    ASSERT_TRUE(zoomed());
    host_window_->click(600, 150);  // takes the keyboard
    // The view asks for the focus when it reads the click: wait for the
    // server to have given it.
    Window focused = 0;
    const bool focus_taken = loop_.pump_until([&] {
        int revert = 0;
        XGetInputFocus(host_window_->display, &focused, &revert);
        return focused == view_->window()->xid();
    });
    EXPECT_TRUE(focus_taken) << focused << " " << view_->window()->xid();
    passes(2);
    EXPECT_TRUE(handler_.calls.empty());

    host_window_->key(XK_KP_Add);
    EXPECT_TRUE(plays("Corvalune Player\nroom=Studio\nvolume=1\n"));
    EXPECT_TRUE(told(4));
    EXPECT_EQ(handler_.calls, (std::vector<std::string>{"dirty", "begin 5", "perform 5 1.000000", "end 5"}));
    EXPECT_EQ(piano_edited(), 1.0);

    // Equals raises too, minus lowers, each change flips parameter 5.
    handler_.calls.clear();
    host_window_->key(XK_equal);
    EXPECT_TRUE(plays("Corvalune Player\nroom=Studio\nvolume=2\n"));
    EXPECT_TRUE(told(4));
    EXPECT_EQ(handler_.calls, (std::vector<std::string>{"dirty", "begin 5", "perform 5 0.000000", "end 5"}));
    host_window_->key(XK_minus);
    host_window_->key(XK_minus);
    host_window_->key(XK_minus);
    EXPECT_TRUE(plays("Corvalune Player\nroom=Studio\nvolume=-1\n"));

    // The overlays' keys change no state: nothing is told.
    passes(2);
    handler_.calls.clear();
    const double edited = piano_edited();
    const auto overlay = [&] {
        std::lock_guard lock(kept_->lock);
        return kept_->kept->player->lite().overlay;
    };
    struct Row {
        KeySym key;
        std::vector<KeySym> held;
        std::optional<live::Over> after;
    };
    const Row rows[] = {
        {XK_a, {}, live::About{}},          {XK_Escape, {}, std::nullopt}, {XK_h, {}, live::Help{}},
        {XK_Escape, {}, std::nullopt},      {XK_F1, {}, live::Help{}},     {XK_Escape, {}, std::nullopt},
        {XK_h, {XK_Shift_L}, live::Help{}}, {XK_Escape, {}, std::nullopt},
    };
    for (const Row& row : rows) {
        host_window_->key(row.key, row.held);
        EXPECT_TRUE(loop_.pump_until([&] { return overlay() == row.after; })) << XKeysymToString(row.key);
    }
    passes(2);
    EXPECT_TRUE(handler_.calls.empty());
    EXPECT_EQ(piano_edited(), edited);
}

TEST_F(ViewOnDisplay, AHandlerWithoutDirtyStillGetsTheEdit) {
    keep_player();
    spy(plain_handler_);
    attach();
    ASSERT_TRUE(zoomed());
    host_window_->click(600, 150);
    host_window_->key(XK_KP_Subtract);
    EXPECT_TRUE(plays("Corvalune Player\nroom=Studio\nvolume=-1\n"));
    EXPECT_TRUE(loop_.pump_until([&] { return plain_handler_.calls.size() >= 3; }));
    passes(2);
    EXPECT_EQ(plain_handler_.calls, (std::vector<std::string>{"begin 5", "perform 5 1.000000", "end 5"}));
}

TEST_F(ViewOnDisplay, AStateTheHostSetsIsNotToldBack) {
    keep_player();
    spy(handler_);
    attach();
    ASSERT_TRUE(zoomed());
    // As the plug-in's setState does: the new state applied under the lock
    // and its own fingerprint kept.
    {
        std::lock_guard lock(kept_->lock);
        plugin::Kept& k = *kept_->kept;
        ASSERT_TRUE(k.player->apply(live::State{0, -6.0f}));
        k.told = live::told_of(k.player->piano());
    }
    passes(3);
    EXPECT_TRUE(handler_.calls.empty());
    // A change the fingerprint has not seen is told.
    {
        std::lock_guard lock(kept_->lock);
        ASSERT_TRUE(kept_->kept->player->apply(live::State{0, -7.0f}));
    }
    EXPECT_TRUE(told(4));
    EXPECT_EQ(handler_.calls.size(), 4u);
}

TEST_F(ViewOnDisplay, RemovedThenAttachedMakesAFreshWindowAndContext) {
    keep_player();
    attach();
    ASSERT_TRUE(zoomed());
    ASSERT_EQ(view_->removed(), kResultOk);
    EXPECT_EQ(view_->window(), nullptr);
    EXPECT_TRUE(host_window_->children().empty());
    EXPECT_TRUE(loop_.timers.empty());
    EXPECT_TRUE(loop_.handlers.empty());
    EXPECT_EQ(view_->removed(), kResultOk);  // again: nothing to remove

    ASSERT_EQ(view_->attached(host_window_->parent(), kPlatformTypeX11EmbedWindowID), kResultOk);
    const std::vector<Window> children = host_window_->children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0], view_->window()->xid());
    // A new context, fonts prepared once and not yet zoomed.
    ImGuiContext* fresh = view_->window()->gui_context();
    EXPECT_FLOAT_EQ(gui::pixels_per_point(fresh), 1.0f);
    EXPECT_EQ(gui::extras(fresh).atlas_generation, 1u);
    EXPECT_FALSE(gui::extras(fresh).fonts.empty());
    EXPECT_FALSE(view_->window()->player_drawn());
    EXPECT_EQ(view_->window()->passes(), 0u);
    EXPECT_TRUE(zoomed());
    EXPECT_TRUE(shows(1100, 200, gui::colour::panel));
}

TEST_F(ViewOnDisplay, ReleasingTheViewWhileAttachedDestroysTheChildWindow) {
    attach();
    passes(1);
    ASSERT_EQ(host_window_->children().size(), 1u);
    EXPECT_EQ(frame_.refs, 2);
    EXPECT_EQ(view_->release(), 0u);
    view_ = nullptr;
    EXPECT_TRUE(host_window_->children().empty());
    EXPECT_TRUE(loop_.timers.empty());
    EXPECT_TRUE(loop_.handlers.empty());
    EXPECT_EQ(frame_.refs, 1);
    // The kept player is the test's alone again.
    EXPECT_EQ(kept_.use_count(), 1);
}

TEST_F(ViewOnDisplay, AHostThatDestroysItsWindowFirstDoesNotEndTheProcess) {
    attach();
    passes(1);
    XDestroyWindow(host_window_->display, host_window_->window);
    XSync(host_window_->display, False);
    host_window_->window = 0;
    // The view notices and paints no more.
    loop_.pump(300ms);
    const std::uint64_t passes = view_->window()->passes();
    loop_.pump(300ms);
    EXPECT_EQ(view_->window()->passes(), passes);
    EXPECT_EQ(view_->removed(), kResultOk);
}

}  // namespace
