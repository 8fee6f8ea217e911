// Xlib set-up shared by the listener, the key poster and the clipboard reader.
#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace platform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A new connection to the display named by DISPLAY, or null when there is none. The first call
// makes Xlib thread-safe and replaces its default error handler (which ends the process) with one
// that ignores protocol errors: a window that vanished mid-request must not kill the program.
DisplayPtr open_display();

}  // namespace platform::x11
