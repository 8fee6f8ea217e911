#include "x11_input.h"

#include <X11/Xatom.h>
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

namespace {

// The 32-bit items of a property, as Xlib hands them out (in longs); `type` 0 when it has none.
std::vector<unsigned long> property_items(Display* dpy, Window w, const char* property, Atom want) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, property, False), 0, 1024, False, want, &type, &format,
                         &count, &left, &data) == Success &&
      data) {
    if (type == want && format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      out.assign(items, items + count);
    }
    XFree(data);
  }
  return out;
}

}  // namespace

std::vector<std::string> atom_names(const char* display, unsigned long window, const char* property) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return {};
  std::vector<std::string> names;
  for (unsigned long a : property_items(dpy, window, property, XA_ATOM)) {
    char* n = XGetAtomName(dpy, a);
    names.emplace_back(n ? n : "?");
    if (n) XFree(n);
  }
  XCloseDisplay(dpy);
  return names;
}

long long cardinal(const char* display, unsigned long window, const char* property) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return -1;
  auto items = property_items(dpy, window, property, XA_CARDINAL);
  XCloseDisplay(dpy);
  return items.empty() ? -1 : static_cast<long long>(items[0] & 0xFFFFFFFFUL);
}

}  // namespace x11_input
