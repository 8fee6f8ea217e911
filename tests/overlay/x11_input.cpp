#include "x11_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace x11_input {

bool click(const char* display, int x, int y) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return false;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

unsigned long focus_window(const char* display) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  XCloseDisplay(dpy);
  return focus;
}

}  // namespace x11_input
