#pragma once
// The editor's X11 child window with its OpenGL context: a connection of its
// own to the host's display, an Xlib window inside the host's window (marked
// for XEmbed), a GLX context on a 24-bit visual without alpha, and the input
// method that turns key presses into text. Everything here runs on the
// host's GUI thread.
//
// X errors on the editor's connections (a host that destroys its window
// before removing the view, for one) are counted and ignored instead of
// ending the host's process; errors on every other connection go on to the
// handler that was installed before.
#include <memory>
#include <string>

#include "engine/util/result.hpp"

// Xlib's and GLX's handles, declared as those headers declare them: the
// headers themselves define macros (Status, None, Bool) that clash with
// the project's names, so only the .cpp files include them, last.
struct _XDisplay;
struct _XIC;
struct _XIM;
struct __GLXcontextRec;

namespace corvalune::plugin::x11 {

using Display = _XDisplay;
using XID = unsigned long;
using GLXContext = __GLXcontextRec*;

// The GL context current on this thread before the editor made its own
// current, restored when this goes out of scope.
class Current {
public:
    Current(Display* ours, XID window, GLXContext context);
    ~Current();
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;

private:
    Display* ours_;
    Display* display_;
    XID draw_;
    XID read_;
    GLXContext context_;
};

class GlWindow {
public:
    // A child of `parent` at (0, 0) with the given size, mapped, with its GL
    // context (OpenGL 3.0 at least). The error says which step failed.
    static Result<std::unique_ptr<GlWindow>> open(XID parent, int width, int height);

    // Destroys the context and the window (unless the host already
    // destroyed it with its own) and closes the connection.
    ~GlWindow();
    GlWindow(const GlWindow&) = delete;
    GlWindow& operator=(const GlWindow&) = delete;

    Display* display() const { return display_; }
    XID window() const { return window_; }
    // The connection's descriptor, for the host's run loop.
    int descriptor() const;
    // The input context for text; null when the display has no input method.
    _XIC* input_context() const { return input_; }

    // Makes the context current until the result goes out of scope.
    Current make_current() const { return Current(display_, window_, context_); }
    void swap() const;
    void resize(int width, int height) const;
    // Gives the window the keyboard focus.
    void focus(unsigned long time) const;
    // Called when the window's DestroyNotify arrives.
    void destroyed() { alive_ = false; }
    bool alive() const { return alive_; }

private:
    GlWindow() = default;

    Display* display_ = nullptr;
    XID window_ = 0;
    XID colormap_ = 0;
    GLXContext context_ = nullptr;
    _XIM* method_ = nullptr;
    _XIC* input_ = nullptr;
    bool alive_ = false;
};

}  // namespace corvalune::plugin::x11
