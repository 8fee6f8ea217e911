// Synthetic key presses on X11 through XTest. The macOS key codes of the callers map to the keys
// with the same meaning; Command becomes Control, the modifier of Linux shortcuts.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/decimal.h"
#include "platform/error.h"
#include "platform/key_poster.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/x11_common.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

struct KeyChoice {
  KeySym sym;
  unsigned evdev_keycode;  // used when the layout has no key with that symbol
};

KeyChoice key_for_mac_code(int keycode) {
  switch (keycode) {
    case 8:
      return {XK_c, 54};
    case 9:
      return {XK_v, 55};
    case 36:
      return {XK_Return, 36};
    default:
      throw Error("ValueError", "no X key for key code " + std::to_string(keycode));
  }
}

class X11KeyPoster final : public KeyPoster {
 public:
  explicit X11KeyPoster(std::chrono::milliseconds modifier_wait) : modifier_wait_(modifier_wait) {}

  void post(int keycode, bool command) override {
    KeyChoice choice = key_for_mac_code(keycode);
    std::lock_guard g(m_);
    Display* dpy = display();
    KeyCode key = XKeysymToKeycode(dpy, choice.sym);
    if (key == 0) key = static_cast<KeyCode>(choice.evdev_keycode);
    KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
    if (ctrl == 0) ctrl = 37;

    // A modifier the user still holds would turn Ctrl+V into another shortcut (Ctrl+Shift+V and
    // Ctrl+Alt+V paste in some applications, do something else in others): give the hand a moment
    // to let go, and post nothing when it does not, so that a failure reported is one that happened.
    std::string held = wait_for_modifiers_released(dpy);
    if (!held.empty()) {
      throw Error("Timeout", "modifier key still held after " + fixed(modifier_wait_.count() / 1000.0, 1) +
                                 " s (" + held + "); no key press was posted");
    }

    if (command) XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, True, CurrentTime);
    XTestFakeKeyEvent(dpy, key, False, CurrentTime);
    if (command) XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
    XSync(dpy, False);
  }

 private:
  Display* display() {
    if (!dpy_) {
      dpy_ = x11::open_display();
      if (!dpy_) throw Error("OSError", "cannot open the X display");
      int ev, err, major, minor;
      if (!XTestQueryExtension(dpy_.get(), &ev, &err, &major, &minor)) {
        dpy_.reset();
        throw Error("OSError", "the X server has no XTEST extension");
      }
    }
    return dpy_.get();
  }

  // The names of the modifier keys that are down now, empty when none is.
  static std::string held_modifiers(Display* dpy) {
    std::array<char, 32> keys{};
    XQueryKeymap(dpy, keys.data());
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return {};
    std::string held;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      KeyCode kc = map->modifiermap[i];
      if (kc == 0 || !(keys[kc / 8] & (1 << (kc % 8)))) continue;
      const char* name = XKeysymToString(first_keysym(dpy, kc));
      std::string n = name ? name : "keycode " + std::to_string(kc);
      if (held.find(n) == std::string::npos) held += (held.empty() ? "" : ", ") + n;
    }
    XFreeModifiermap(map);
    return held;
  }

  static KeySym first_keysym(Display* dpy, KeyCode kc) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy, kc, 1, &per);
    KeySym s = (syms && per > 0) ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return s;
  }

  std::string wait_for_modifiers_released(Display* dpy) {
    auto deadline = Clock::now() + modifier_wait_;
    for (;;) {
      std::string held = held_modifiers(dpy);
      if (held.empty() || Clock::now() >= deadline) return held;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::mutex m_;
  x11::DisplayPtr dpy_;
  std::chrono::milliseconds modifier_wait_;
};

}  // namespace

namespace desktop {
std::unique_ptr<KeyPoster> make_x11_key_poster(std::chrono::milliseconds modifier_wait) {
  return std::make_unique<X11KeyPoster>(modifier_wait);
}
}  // namespace desktop

std::unique_ptr<KeyPoster> make_key_poster() {
  // In a Wayland session XTest reaches X applications only: the compositor's virtual keyboard
  // reaches every window, X ones under XWayland included.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return desktop::make_wayland_key_poster();
  return desktop::make_x11_key_poster(std::chrono::milliseconds(1000));
}

}  // namespace platform
