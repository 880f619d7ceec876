#pragma once
// The host's side of the editor, as the plug-in's tests play it on a virtual
// X display: the run loop (timers and descriptors, pumped by the test), the
// frame that offers it, the host's own window for the view, input injected
// with XTest, pixels read back with XGetImage, and a component handler that
// records what the editor tells it.
//
// Include it after the project's own headers: Xlib's macros (Status, None,
// Bool) would clash with their names.
#include <poll.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/util/tests/eventually.hpp"
#include "plugin/testing/host_objects.hpp"
#include "plugin/vst3/view.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace corvalune::testing {

// A run loop the test pumps: descriptors are polled, timers fire when due.
class RunLoop final : public Hosted<Linux::IRunLoop> {
public:
    tresult registerEventHandler(Linux::IEventHandler* handler, int fd) override {
        if (handler == nullptr) return kInvalidArgument;
        handler->addRef();
        handlers.push_back({handler, fd});
        return kResultOk;
    }
    tresult unregisterEventHandler(Linux::IEventHandler* handler) override {
        const auto it = std::find_if(handlers.begin(), handlers.end(), [&](const Watch& w) { return w.handler == handler; });
        if (it == handlers.end()) return kInvalidArgument;
        handlers.erase(it);
        handler->release();
        return kResultOk;
    }
    tresult registerTimer(Linux::ITimerHandler* handler, uint64 milliseconds) override {
        if (handler == nullptr) return kInvalidArgument;
        handler->addRef();
        timers.push_back({handler, std::chrono::milliseconds(milliseconds), Clock::now()});
        return kResultOk;
    }
    tresult unregisterTimer(Linux::ITimerHandler* handler) override {
        const auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.handler == handler; });
        if (it == timers.end()) return kInvalidArgument;
        timers.erase(it);
        handler->release();
        return kResultOk;
    }

    // Serves descriptors and timers for a while, as a host's GUI thread does.
    void pump(std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        while (Clock::now() < end) {
            auto wake = end;
            for (const Timer& t : timers) wake = std::min(wake, t.next);
            std::vector<pollfd> fds;
            for (const Watch& w : handlers) fds.push_back({w.fd, POLLIN, 0});
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
            ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0)));
            for (const pollfd& p : fds) {
                if ((p.revents & POLLIN) == 0) continue;
                // A callback may unregister handlers: look each one up again.
                for (const Watch& w : std::vector<Watch>(handlers)) {
                    if (w.fd == p.fd && registered(w.handler)) w.handler->onFDIsSet(p.fd);
                }
            }
            const auto now = Clock::now();
            for (const Timer& t : std::vector<Timer>(timers)) {
                if (t.next > now || !registered(t.handler)) continue;
                for (Timer& kept : timers) {
                    if (kept.handler == t.handler) kept.next = now + kept.period;
                }
                t.handler->onTimer();
            }
        }
    }

    // Pumps until the condition holds (checked every 20 ms), at most for
    // the time given; answers whether it came to hold. A loaded machine may
    // take long over a GUI pass, so tests wait for what they look for, and
    // the limit is only the hang guard.
    template <typename Condition>
    bool pump_until(Condition condition, std::chrono::milliseconds most = test_support::kHangGuard) {
        const auto end = Clock::now() + most;
        while (!condition()) {
            if (Clock::now() >= end) return false;
            pump(std::chrono::milliseconds(20));
        }
        return true;
    }

    using Clock = std::chrono::steady_clock;
    struct Watch {
        Linux::IEventHandler* handler;
        int fd;
    };
    struct Timer {
        Linux::ITimerHandler* handler;
        std::chrono::milliseconds period;
        Clock::time_point next;
    };
    std::vector<Watch> handlers;
    std::vector<Timer> timers;

private:
    bool registered(const void* handler) const {
        return std::any_of(handlers.begin(), handlers.end(), [&](const Watch& w) { return w.handler == handler; }) ||
               std::any_of(timers.begin(), timers.end(), [&](const Timer& t) { return t.handler == handler; });
    }
};

// The host's frame around the view; it offers the run loop when given one.
class PlugFrame final : public IPlugFrame {
public:
    explicit PlugFrame(Linux::IRunLoop* loop = nullptr) : loop(loop) {}

    tresult queryInterface(const TUID id, void** obj) override {
        if (same_uid(id, FUnknown::iid) || same_uid(id, IPlugFrame::iid)) {
            ++refs;
            *obj = static_cast<IPlugFrame*>(this);
            return kResultOk;
        }
        if (loop != nullptr && same_uid(id, Linux::IRunLoop::iid)) {
            loop->addRef();
            *obj = loop;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 addRef() override { return static_cast<uint32>(++refs); }
    uint32 release() override { return static_cast<uint32>(--refs); }
    tresult resizeView(IPlugView*, ViewRect* size) override {
        if (size != nullptr) asked.push_back(*size);
        return kResultOk;
    }

    Linux::IRunLoop* loop;
    int refs = 1;
    std::vector<ViewRect> asked;
};

// A component handler that records the editor's calls, with or without
// IComponentHandler2.
class SpyHandler final : public IComponentHandler, public IComponentHandler2 {
public:
    explicit SpyHandler(bool second = true) : second(second) {}

    tresult queryInterface(const TUID id, void** obj) override {
        if (same_uid(id, FUnknown::iid) || same_uid(id, IComponentHandler::iid)) {
            *obj = static_cast<IComponentHandler*>(this);
        } else if (second && same_uid(id, IComponentHandler2::iid)) {
            *obj = static_cast<IComponentHandler2*>(this);
        } else {
            *obj = nullptr;
            return kNoInterface;
        }
        ++refs;
        return kResultOk;
    }
    uint32 addRef() override { return static_cast<uint32>(++refs); }
    uint32 release() override { return static_cast<uint32>(--refs); }

    tresult beginEdit(ParamID id) override { return note("begin " + std::to_string(id)); }
    tresult performEdit(ParamID id, ParamValue value) override {
        return note("perform " + std::to_string(id) + " " + std::to_string(value));
    }
    tresult endEdit(ParamID id) override { return note("end " + std::to_string(id)); }
    tresult restartComponent(int32 flags) override { return note("restart " + std::to_string(flags)); }
    tresult setDirty(TBool state) override { return note(state ? "dirty" : "clean"); }
    tresult requestOpenEditor(FIDString) override { return note("open editor"); }
    tresult startGroupEdit() override { return note("start group"); }
    tresult finishGroupEdit() override { return note("finish group"); }

    bool second;
    int refs = 1;
    std::vector<std::string> calls;

private:
    tresult note(std::string call) {
        calls.push_back(std::move(call));
        return kResultOk;
    }
};

// The host's window on its own connection, with XTest input and pixels.
class HostWindow {
public:
    HostWindow(int width, int height) : display(XOpenDisplay(nullptr)) {
        if (display == nullptr) return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                     static_cast<unsigned>(height), 0, 0, 0x808080);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~HostWindow() {
        if (display == nullptr) return;
        if (window != 0) XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool open() const { return display != nullptr && window != 0; }
    void* parent() const { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window)); }

    // The host's window's children.
    std::vector<Window> children() const {
        XSync(display, False);
        Window root = 0, up = 0;
        Window* list = nullptr;
        unsigned n = 0;
        std::vector<Window> out;
        if (XQueryTree(display, window, &root, &up, &list, &n) != 0) out.assign(list, list + n);
        if (list != nullptr) XFree(list);
        return out;
    }

    // A window's size.
    std::array<unsigned, 2> size_of(Window w) const {
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(display, w, &root, &x, &y, &width, &height, &border, &depth);
        return {width, height};
    }

    // The 32-bit values of a window's property.
    std::vector<long> property(Window w, const char* name) const {
        const Atom atom = XInternAtom(display, name, False);
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(display, w, atom, 0, 16, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
                Success &&
            format == 32) {
            const auto* values = reinterpret_cast<const long*>(data);
            out.assign(values, values + n);
        }
        if (data != nullptr) XFree(data);
        return out;
    }

    // The colour at a point of the host's window (the view's pixels where
    // the view lies), 0xRRGGBB.
    std::uint32_t pixel(int x, int y) const {
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return 0xFFFFFFFF;
        const unsigned long p = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return static_cast<std::uint32_t>(p & 0xFFFFFF);
    }

    // The host's window as a binary PPM picture, for looking at a failure.
    void save(const std::string& path) const {
        XWindowAttributes a{};
        XGetWindowAttributes(display, window, &a);
        XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(a.width),
                                  static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
        if (image == nullptr) return;
        std::string bytes = "P6\n" + std::to_string(a.width) + " " + std::to_string(a.height) + "\n255\n";
        for (int y = 0; y < a.height; ++y) {
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                bytes += static_cast<char>((p >> 16) & 0xFF);
                bytes += static_cast<char>((p >> 8) & 0xFF);
                bytes += static_cast<char>(p & 0xFF);
            }
        }
        XDestroyImage(image);
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }

    // The pointer to a point of the host's window, then a click there.
    void move(int x, int y) {
        Window child = 0;
        int rx = 0, ry = 0;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(display, DefaultScreen(display), rx, ry, CurrentTime);
        XFlush(display);
    }
    void button(unsigned button, bool down) {
        XTestFakeButtonEvent(display, button, down ? True : False, CurrentTime);
        XFlush(display);
    }
    void click(int x, int y) {
        move(x, y);
        button(1, true);
        button(1, false);
    }
    // A key pressed and released, with the keys of `held` around it.
    void key(KeySym sym, std::vector<KeySym> held = {}) {
        for (const KeySym h : held) XTestFakeKeyEvent(display, XKeysymToKeycode(display, h), True, CurrentTime);
        const KeyCode code = XKeysymToKeycode(display, sym);
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XTestFakeKeyEvent(display, code, False, CurrentTime);
        for (auto h = held.rbegin(); h != held.rend(); ++h) {
            XTestFakeKeyEvent(display, XKeysymToKeycode(display, *h), False, CurrentTime);
        }
        XFlush(display);
    }

    Display* display;
    Window window = 0;
};

}  // namespace corvalune::testing
