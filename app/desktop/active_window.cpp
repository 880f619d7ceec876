// The window active on the X display, which the dialogs attach to. Kept apart
// because the X headers define macros (Status, None, Bool) that clash with
// ordinary names.
#include "app/desktop/browse.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvalune::browse {

Window foreground_window() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 0;
    Window window = 0;
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), active, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success &&
            type == XA_WINDOW && format == 32 && count == 1 && data != nullptr) {
            // Format-32 properties come as an array of long.
            window = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data != nullptr) XFree(data);
    }
    XCloseDisplay(display);
    return window;
}

}  // namespace corvalune::browse
