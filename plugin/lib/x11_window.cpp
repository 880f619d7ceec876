/*
 * Gives each editor window its own Xlib connection, with a child window in the host's window and a
 * GLX context on it. A process-wide error handler counts X errors per connection that is entered
 * in a table, so GlWindow::open can check each group of requests with take_errors, which
 * round-trips to the server, and stop at the first failure; the destructor cleans up whatever
 * steps already succeeded. Current makes the window's context current for a scope and puts back
 * whatever context was current before, so the host's own GL state is left as it was.
 */
#include "plugin/lib/x11_window.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

// Last: Xlib's macros must not meet the project's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <epoxy/gl.h>
#include <epoxy/glx.h>

namespace corvalune::plugin::x11 {
namespace {

// X sizes are 16-bit.
constexpr int kLargest = 32767;

// The editor's open connections and how many errors each has had.
std::mutex errors_lock;
// Keyed by connection; a display present here has its errors counted instead of reported.
std::map<Display*, int> errors;
XErrorHandler before = nullptr;

// Errors on the editor's connections are counted and swallowed; any other connection's error goes
// to the handler that was installed before, or is ignored if there was none.
int on_error(Display* display, XErrorEvent* event) {
    {
        const std::lock_guard lock(errors_lock);
        const auto it = errors.find(display);
        if (it != errors.end()) {
            ++it->second;
            return 0;
        }
    }
    return before != nullptr ? before(display, event) : 0;
}

// Enters a connection into the table; the handler is installed with the
// first one and stays (a handler installed later by the host may call it).
void watch(Display* display) {
    const std::lock_guard lock(errors_lock);
    errors[display] = 0;
    // A function-local static runs the lambda once, so the handler is installed and the previous
    // one saved only on the first watch.
    static const bool installed = [] {
        before = XSetErrorHandler(on_error);
        return true;
    }();
    (void)installed;
}

void forget(Display* display) {
    const std::lock_guard lock(errors_lock);
    errors.erase(display);
}

// The errors of a connection since the last call, after a round trip.
int take_errors(Display* display) {
    // The round trip makes the server answer every request sent so far, so their errors have
    // reached on_error before the count is read.
    XSync(display, False);
    const std::lock_guard lock(errors_lock);
    // The count is read and reset to zero in one step, so each call sees only errors since the
    // previous one.
    return std::exchange(errors[display], 0);
}

// An RGBA, double-buffered configuration on a 24-bit TrueColor visual
// without alpha: a 32-bit visual would need a compositor to look right in
// the host's window.
GLXFBConfig choose_config(Display* display, int screen, XVisualInfo** visual) {
    // The attribute list is None-terminated, as glXChooseFBConfig expects.
    const int wanted[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                          GLX_X_VISUAL_TYPE, GLX_TRUE_COLOR, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                          GLX_DOUBLEBUFFER, True, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, screen, wanted, &count);
    if (configs == nullptr) return nullptr;
    GLXFBConfig chosen = nullptr;
    // The first pass accepts only configurations without alpha bits; the second accepts any alpha.
    // Both require a 24-bit visual.
    for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
        for (int i = 0; i < count && chosen == nullptr; ++i) {
            int alpha = 0;
            glXGetFBConfigAttrib(display, configs[i], GLX_ALPHA_SIZE, &alpha);
            if (pass == 0 && alpha != 0) continue;
            XVisualInfo* info = glXGetVisualFromFBConfig(display, configs[i]);
            // The chosen visual's info goes back to the caller, who must free it; rejected ones
            // are freed here.
            if (info != nullptr && info->depth == 24) {
                chosen = configs[i];
                *visual = info;
            } else if (info != nullptr) {
                XFree(info);
            }
        }
    }
    XFree(configs);
    return chosen;
}

// No waiting for the screen's refresh on the host's GUI thread.
void no_vsync(Display* display, int screen, XID window) {
    // The EXT call sets the interval on the given drawable; the MESA call applies to the drawable
    // of the current context, so this must run while the context is current.
    if (epoxy_has_glx_extension(display, screen, "GLX_EXT_swap_control")) {
        glXSwapIntervalEXT(display, window, 0);
    } else if (epoxy_has_glx_extension(display, screen, "GLX_MESA_swap_control")) {
        glXSwapIntervalMESA(0);
    }
}

}  // namespace

Current::Current(Display* ours, XID window, GLXContext context)
    : ours_(ours),
      display_(glXGetCurrentDisplay()),
      draw_(glXGetCurrentDrawable()),
      read_(glXGetCurrentReadDrawable()),
      context_(glXGetCurrentContext()) {
    // The previous display, drawables and context are captured in the initializers, before this
    // call replaces them.
    glXMakeContextCurrent(ours, window, window, context);
}

Current::~Current() {
    // If a context was current before, it is restored; otherwise the editor's context is unbound
    // on the editor's connection.
    if (context_ != nullptr && display_ != nullptr) {
        glXMakeContextCurrent(display_, draw_, read_, context_);
    } else {
        glXMakeContextCurrent(ours_, None, None, nullptr);
    }
}

Result<std::unique_ptr<GlWindow>> GlWindow::open(XID parent, int width, int height) {
    std::unique_ptr<GlWindow> w(new GlWindow);
    // A null name opens the display named by the DISPLAY environment variable.
    w->display_ = XOpenDisplay(nullptr);
    if (w->display_ == nullptr) return Error{"the X display could not be opened"};
    Display* display = w->display_;
    watch(display);

    XWindowAttributes host{};
    // A bad parent id raises an X error rather than a null return, so the error count is checked
    // as well.
    if (XGetWindowAttributes(display, parent, &host) == 0 || take_errors(display) != 0) {
        return Error{"the host's window does not exist"};
    }
    // The screen comes from the host's window, so the visual and colormap match where the child
    // lives.
    const int screen = XScreenNumberOfScreen(host.screen);
    XVisualInfo* visual = nullptr;
    const GLXFBConfig config = choose_config(display, screen, &visual);
    if (config == nullptr) return Error{"the display has no 24-bit OpenGL visual"};

    // The colormap is made for the chosen visual, since a child with a visual different from its
    // parent's needs one of its own.
    w->colormap_ = XCreateColormap(display, RootWindow(display, screen), visual->visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.colormap = w->colormap_;
    attributes.border_pixel = 0;
    // With no background, X does not clear the window before GL paints it.
    attributes.background_pixmap = None;
    attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask |
                            FocusChangeMask;
    w->window_ = XCreateWindow(display, parent, 0, 0, static_cast<unsigned>(std::clamp(width, 1, kLargest)),
                               static_cast<unsigned>(std::clamp(height, 1, kLargest)), 0, visual->depth, InputOutput,
                               visual->visual, CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask, &attributes);
    XFree(visual);
    // XEmbed version 0, mapped.
    const Atom info = XInternAtom(display, "_XEMBED_INFO", False);
    const long embed[2] = {0, 1};
    XChangeProperty(display, w->window_, info, info, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(embed),
                    2);
    XStoreName(display, w->window_, "Corvalune");
    XMapWindow(display, w->window_);
    // One round trip checks the colormap, creation, property, name and map requests together.
    if (take_errors(display) != 0) return Error{"the editor's window could not be made"};
    // Set only once the window exists, so the destructor destroys only a window that was made.
    w->alive_ = true;

    // The context shares with no other, and direct rendering is asked for.
    w->context_ = glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True);
    if (w->context_ == nullptr || take_errors(display) != 0) return Error{"no OpenGL context could be made"};
    {
        const Current current = w->make_current();
        // The check confirms the make-current took effect and that the GL version is at least 3.0
        // (epoxy reports 30).
        if (glXGetCurrentContext() != w->context_ || epoxy_gl_version() < 30) {
            return Error{"the editor needs OpenGL 3.0"};
        }
        no_vsync(display, screen, w->window_);
    }

    // An input method is optional; without one input_ stays null and typed text falls back to
    // keysym lookup.
    w->method_ = XOpenIM(display, nullptr, nullptr, nullptr);
    if (w->method_ != nullptr) {
        w->input_ = XCreateIC(w->method_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                              w->window_, XNFocusWindow, w->window_, nullptr);
    }
    XFlush(display);
    return w;
}

GlWindow::~GlWindow() {
    // A null display means the connection never opened and nothing else was made.
    if (display_ == nullptr) return;
    if (input_ != nullptr) XDestroyIC(input_);
    if (method_ != nullptr) XCloseIM(method_);
    if (context_ != nullptr) {
        // Unbinding first keeps the context from being current on this thread after it is
        // destroyed.
        if (glXGetCurrentContext() == context_) glXMakeContextCurrent(display_, None, None, nullptr);
        glXDestroyContext(display_, context_);
    }
    // The window is destroyed only while alive_ is set.
    if (window_ != 0 && alive_) XDestroyWindow(display_, window_);
    if (colormap_ != 0) XFreeColormap(display_, colormap_);
    // The sync comes before forget, so errors from these teardown requests are still counted and
    // not passed on to the earlier handler.
    XSync(display_, False);
    forget(display_);
    XCloseDisplay(display_);
}

void GlWindow::swap() const {
    glXSwapBuffers(display_, window_);
}

void GlWindow::resize(int width, int height) const {
    // Sizes are clamped to 1..32767, the range of X's 16-bit sizes.
    XResizeWindow(display_, window_, static_cast<unsigned>(std::clamp(width, 1, kLargest)),
                  static_cast<unsigned>(std::clamp(height, 1, kLargest)));
    // Flushed at once so the resize does not wait for the next pass's flush.
    XFlush(display_);
}

int GlWindow::descriptor() const {
    // The run loop watches this descriptor to learn when events wait on the connection.
    return ConnectionNumber(display_);
}

void GlWindow::focus(unsigned long time) const {
    // The button event's time orders the request; RevertToParent hands the focus back to the
    // host's window if this one stops being viewable.
    XSetInputFocus(display_, window_, RevertToParent, time);
}

}  // namespace corvalune::plugin::x11
