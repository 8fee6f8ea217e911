// Permissions on Linux/X11: the X server either offers what the program needs or it does not; there
// is nothing to grant. Pasting needs XTEST, the global key listener needs RECORD or XInput 2, and a
// Wayland session shows no program the keys of other applications at all.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/permissions.h"
#include "platform/process.h"

namespace platform {
namespace {

bool has_extension(Display* d, const char* name) {
  int opcode = 0, event = 0, error = 0;
  return XQueryExtension(d, name, &opcode, &event, &error) == True;
}

bool has_xinput2(Display* d) {
  if (!has_extension(d, "XInputExtension")) return false;
  int major = 2, minor = 0;
  return XIQueryVersion(d, &major, &minor) == Success && major >= 2;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Under XWayland the X server sees only the keys that go to X applications.
bool wayland_session() {
  return !env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland";
}

// What one X server offers. A server's extensions do not change while it runs.
struct ServerAnswers {
  bool xtest = false;
  bool key_events = false;  // RECORD or XInput 2
};

bool desktop_is(const std::string& desktops, const char* name) {
  return desktops.find(name) != std::string::npos;
}

// The desktop's sound settings, where the microphone is chosen and unmuted.
std::vector<std::string> sound_settings_command() {
  std::string desktops = env("XDG_CURRENT_DESKTOP");
  std::vector<std::vector<std::string>> candidates;
  if (desktop_is(desktops, "KDE")) candidates.push_back({"systemsettings", "kcm_pulseaudio"});
  if (desktop_is(desktops, "XFCE")) candidates.push_back({"pavucontrol"});
  candidates.push_back({"gnome-control-center", "sound"});
  candidates.push_back({"systemsettings", "kcm_pulseaudio"});
  candidates.push_back({"pavucontrol"});
  for (auto& c : candidates)
    if (find_program(c[0])) return c;
  return {};
}

class LinuxPermissions final : public Permissions {
 public:
  std::optional<bool> accessibility() override {
    auto a = server();
    if (!a) return std::nullopt;
    return a->xtest;
  }
  std::optional<bool> input_monitoring() override {
    if (wayland_session()) return false;
    auto a = server();
    if (!a) return std::nullopt;
    return a->key_events;
  }
  // X11 has no request to show: posting keys is possible exactly when XTEST is there.
  std::optional<bool> accessibility_trusted(bool /*prompt*/) override { return accessibility(); }

  void open_pane(std::string_view anchor) override {
    // Only the microphone has a matching place in the desktop's settings. The settings program
    // stays open while the user looks at it, so it is not waited for.
    if (anchor != "Privacy_Microphone") return;
    try {
      auto cmd = sound_settings_command();
      if (!cmd.empty()) spawn_detached(cmd);
    } catch (...) {
    }
  }

  std::string explain(std::string_view anchor) override {
    if (anchor == "Privacy_Accessibility") return explain_paste();
    if (anchor == "Privacy_ListenEvent") return explain_hot_key();
    return {};
  }

 private:
  // The answers of the server named by DISPLAY, asked once per server; nothing when none answers
  // (asked again next time, the server may come up).
  std::optional<ServerAnswers> server() {
    const std::string name = env("DISPLAY");
    std::lock_guard lock(m_);
    if (auto it = asked_.find(name); it != asked_.end()) return it->second;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    ServerAnswers a;
    a.xtest = has_extension(d, "XTEST");
    a.key_events = has_extension(d, "RECORD") || has_xinput2(d);
    XCloseDisplay(d);
    asked_.emplace(name, a);
    return a;
  }

  std::string explain_paste() {
    auto a = server();
    if (!a) return "Talvona cannot reach the X server (DISPLAY=" + env("DISPLAY") + "), so it cannot paste.";
    if (!a->xtest)
      return "Pasting needs the XTEST extension of the X server, and this X server does not offer it. "
             "Start the X server with XTEST (\"+extension XTEST\"), then start Talvona again. Until then "
             "the dictated text stays on the clipboard: paste it with Ctrl+V.";
    if (wayland_session())
      return "In a Wayland session Ctrl+V from Talvona reaches only X applications (XWayland). In other "
             "applications the text stays on the clipboard: paste it with Ctrl+V, or log in to an X11 "
             "session.";
    return "Pasting works: the X server offers the XTEST extension. There is nothing to grant.";
  }

  std::string explain_hot_key() {
    if (wayland_session())
      return "A Wayland session gives no program the keys of other applications: the hot key works only "
             "while an X application (XWayland) has the focus. Log in to an X11 session (for example "
             "\"GNOME on Xorg\" at the login screen) to use the hot key everywhere.";
    auto a = server();
    if (!a)
      return "Talvona cannot reach the X server (DISPLAY=" + env("DISPLAY") +
             "), so it cannot see the hot key.";
    if (!a->key_events)
      return "The hot key needs the XInput 2 or RECORD extension of the X server, and this X server offers "
             "neither. Start the X server with one of them, then start Talvona again.";
    return "The hot key works: the X server reports every key press. There is nothing to grant.";
  }

  std::mutex m_;
  std::map<std::string, ServerAnswers> asked_;
};

}  // namespace

std::unique_ptr<Permissions> make_permissions() {
  return std::make_unique<LinuxPermissions>();
}

}  // namespace platform
