// Xlib stays in this file: its macros (None, Bool, Status) clash with Qt's names.
#include "platform/qt/x11_workspaces.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace platform::x11 {

void show_on_every_workspace(Display* dpy, unsigned long window) {
  if (!dpy || !window) return;
  const Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  const Atom sticky = XInternAtom(dpy, "_NET_WM_STATE_STICKY", False);
  const Atom desktop = XInternAtom(dpy, "_NET_WM_DESKTOP", False);

  // The states already asked for (Qt's "above") stay; the window manager reads them at the map.
  std::vector<Atom> states;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, window, state, 0, 1024, False, XA_ATOM, &type, &format, &count, &left, &data) ==
          Success &&
      data) {
    if (type == XA_ATOM && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      states.assign(atoms, atoms + count);
    }
    XFree(data);
  }
  bool has_sticky = false;
  for (Atom a : states) has_sticky = has_sticky || a == sticky;
  if (!has_sticky) states.push_back(sticky);
  XChangeProperty(dpy, window, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));

  // 0xFFFFFFFF: every desktop. Format-32 properties travel as longs in Xlib.
  const long all = 0xFFFFFFFFL;
  XChangeProperty(dpy, window, desktop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&all), 1);
  XFlush(dpy);
}

}  // namespace platform::x11
