#include <X11/Xlib.h>

#include <cstdlib>

#include "platform/desktop.h"

namespace platform {

std::optional<std::string> desktop_unavailable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return "no X display: DISPLAY is not set (Talvona needs an X11 desktop session)";
  Display* d = XOpenDisplay(name);
  if (!d) return std::string("cannot open the X display ") + name;
  XCloseDisplay(d);
  return std::nullopt;
}

}  // namespace platform
