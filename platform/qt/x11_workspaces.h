// Window manager hints for the overlay on X11, apart from Qt.
#pragma once

typedef struct _XDisplay Display;

namespace platform::x11 {

// Asks the window manager (EWMH) to show the still unmapped `window` on every workspace:
// _NET_WM_STATE_STICKY beside the states already set, and _NET_WM_DESKTOP 0xFFFFFFFF.
void show_on_every_workspace(Display* dpy, unsigned long window);

}  // namespace platform::x11
