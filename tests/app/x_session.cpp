#include "app/x_session.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace testx {

bool can_connect(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

bool tray_owned() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
  XCloseDisplay(d);
  return owned;
}

bool embedded(unsigned long w) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  bool ok = XQueryTree(d, w, &root, &parent, &children, &n);
  if (children) XFree(children);
  XCloseDisplay(d);
  return ok && parent != root;
}

void move_to(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
  XCloseDisplay(d);
}

void click_at(int x, int y, unsigned button) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XTestFakeButtonEvent(d, button, True, 0);
  XTestFakeButtonEvent(d, button, False, 0);
  XFlush(d);
  XCloseDisplay(d);
}

}  // namespace testx
