// Synthetic key presses in a Wayland session. In order of preference:
// - a virtual keyboard (zwp_virtual_keyboard_manager_v1, offered by wlroots compositors such as
//   sway and Hyprland), kept for the program's lifetime: a freshly made one loses its first key;
// - `ydotool` when it is installed and its daemon runs (GNOME, KDE);
// - nothing: the press fails and the text stays on the clipboard for the user to paste by hand.
// The virtual keyboard carries a complete keymap, the user's layout as xkbcommon compiles it from the
// environment (XKB_DEFAULT_* or the system's defaults): GTK ignores Ctrl+V from a keyboard whose
// keymap holds only the keys posted. Control goes with an explicit modifiers request.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/key_poster.h"
#include "platform/linux/desktop_linux.h"
#include "platform/process.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace platform {
namespace {

constexpr const char* kByHand = "press Ctrl+V by hand, the text is on the clipboard";

struct KeyChoice {
  xkb_keysym_t sym;
  unsigned evdev;  // used when the layout has no key with that symbol
};

KeyChoice key_for_mac_code(int keycode) {
  switch (keycode) {
    case 8:
      return {XKB_KEY_c, KEY_C};
    case 9:
      return {XKB_KEY_v, KEY_V};
    case 36:
      return {XKB_KEY_Return, KEY_ENTER};
    default:
      throw Error("ValueError", "no key for key code " + std::to_string(keycode));
  }
}

// The compositor's connection with one virtual keyboard on the first seat.
class VirtualKeyboard {
 public:
  // Throws platform::Error kind "Unsupported" when the compositor has no virtual keyboards.
  VirtualKeyboard() {
    display_ = wl_display_connect(nullptr);
    if (!display_) throw Error("OSError", "cannot connect to the Wayland compositor");
    wl_registry* registry = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
          auto* self = static_cast<VirtualKeyboard*>(data);
          if (std::strcmp(iface, wl_seat_interface.name) == 0 && !self->seat_) {
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
          } else if (std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
          }
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, this);
    wl_display_roundtrip(display_);
    wl_registry_destroy(registry);
    if (!manager_ || !seat_) {
      close();
      throw Error("Unsupported", "the compositor offers no virtual keyboard");
    }
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, seat_);
    upload_keymap();
    // Settle the new keyboard with a neutral state before its first real key.
    zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    if (wl_display_roundtrip(display_) < 0) {
      close();
      throw Error("Unsupported", "the compositor refused a virtual keyboard");
    }
  }
  ~VirtualKeyboard() { close(); }
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  // One press (down, up) with Control held when `control`. Throws when the connection broke.
  void press(const KeyChoice& choice, bool control) {
    unsigned key = evdev_for(choice);
    const uint32_t t = now_ms();
    if (control) zwp_virtual_keyboard_v1_modifiers(keyboard_, ctrl_mask_, 0, 0, 0);
    zwp_virtual_keyboard_v1_key(keyboard_, t, key, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(keyboard_, t + 1, key, WL_KEYBOARD_KEY_STATE_RELEASED);
    if (control) zwp_virtual_keyboard_v1_modifiers(keyboard_, 0, 0, 0, 0);
    if (wl_display_roundtrip(display_) < 0) throw Error("OSError", "the Wayland connection broke");
  }

 private:
  static uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }

  // The user's layout, whole, shared with the compositor through a sealed memory file.
  void upload_keymap() {
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx) throw Error("OSError", "xkbcommon: no context");
    keymap_ = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(ctx);
    if (!keymap_) throw Error("OSError", "xkbcommon: the keyboard layout does not compile");
    xkb_mod_index_t ctrl = xkb_keymap_mod_get_index(keymap_, XKB_MOD_NAME_CTRL);
    ctrl_mask_ = ctrl == XKB_MOD_INVALID ? 0 : (1u << ctrl);
    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) throw Error("OSError", "xkbcommon: the keymap cannot be written out");
    const std::size_t size = std::strlen(text) + 1;
    int fd = memfd_create("talvona-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    bool ok = fd >= 0;
    for (std::size_t off = 0; ok && off < size;) {
      ssize_t n = write(fd, text + off, size - off);
      if (n <= 0)
        ok = false;
      else
        off += static_cast<std::size_t>(n);
    }
    std::free(text);
    if (!ok) {
      if (fd >= 0) ::close(fd);
      throw Error("OSError", "cannot share the keymap");
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    ::close(fd);
  }

  // The evdev code of the key that types `choice.sym` on the first level of the first layout.
  unsigned evdev_for(const KeyChoice& choice) const {
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_); kc <= xkb_keymap_max_keycode(keymap_); ++kc) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, 0, &syms);
      if (n == 1 && syms[0] == choice.sym) return kc - 8;
    }
    return choice.evdev;
  }

  void close() {
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (manager_) zwp_virtual_keyboard_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (keymap_) xkb_keymap_unref(keymap_);
    if (display_) {
      wl_display_flush(display_);
      wl_display_disconnect(display_);
    }
    keyboard_ = nullptr;
    manager_ = nullptr;
    seat_ = nullptr;
    keymap_ = nullptr;
    display_ = nullptr;
  }

  wl_display* display_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  uint32_t ctrl_mask_ = 0;
};

// ydotool 1.x posts through its daemon's socket: usable when that socket answers.
bool ydotool_ready() {
  if (!find_program("ydotool")) return false;
  std::string path;
  if (const char* s = std::getenv("YDOTOOL_SOCKET"); s && *s) {
    path = s;
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR");
             run && *run && access((std::string(run) + "/.ydotool_socket").c_str(), F_OK) == 0) {
    path = std::string(run) + "/.ydotool_socket";
  } else {
    path = "/tmp/.ydotool_socket";
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

class WaylandKeyPoster final : public KeyPoster {
 public:
  // The virtual keyboard is made at once: a new one loses its first key, and a seat without any
  // keyboard gives no window the keyboard focus.
  WaylandKeyPoster() {
    try {
      connect();
    } catch (const Error&) {
      // tried again at the first press
    }
  }

  void post(int keycode, bool command) override {
    KeyChoice choice = key_for_mac_code(keycode);
    std::lock_guard g(m_);
    connect();
    if (keyboard_) {
      try {
        keyboard_->press(choice, command);
        return;
      } catch (const Error&) {
        keyboard_.reset();  // a new connection next time (the compositor restarted, say)
        throw;
      }
    }
    if (ydotool_ready()) {
      ydotool(choice, command);
      return;
    }
    throw Error("Unsupported",
                std::string("the compositor offers no virtual keyboard and ydotool does not run: ") +
                    (keycode == 9 ? kByHand : "the key was not pressed"));
  }

 private:
  // Makes the virtual keyboard when there is none yet; throws when the compositor cannot be reached.
  void connect() {
    if (keyboard_ || unsupported_) return;
    try {
      keyboard_ = std::make_unique<VirtualKeyboard>();
    } catch (const Error& e) {
      if (e.kind() != "Unsupported") throw;
      unsupported_ = true;  // the compositor will not change its mind
    }
  }

  static void ydotool(const KeyChoice& choice, bool command) {
    const std::string key = std::to_string(choice.evdev);
    std::vector<std::string> argv = {"ydotool", "key"};
    if (command) argv.push_back(std::to_string(KEY_LEFTCTRL) + ":1");
    argv.push_back(key + ":1");
    argv.push_back(key + ":0");
    if (command) argv.push_back(std::to_string(KEY_LEFTCTRL) + ":0");
    RunOptions o;
    o.timeout = std::chrono::milliseconds(3000);
    RunResult r = run(argv, o);
    if (r.exit_code != 0)
      throw Error("CalledProcessError", "ydotool exited with status " + std::to_string(r.exit_code));
  }

  std::mutex m_;
  std::unique_ptr<VirtualKeyboard> keyboard_;
  bool unsupported_ = false;
};

}  // namespace

namespace desktop {
std::unique_ptr<KeyPoster> make_wayland_key_poster() {
  return std::make_unique<WaylandKeyPoster>();
}
}  // namespace desktop

}  // namespace platform
