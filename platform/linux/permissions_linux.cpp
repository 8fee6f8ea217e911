// Permissions on Linux/X11: the X server either offers what the program needs or it does not; there
// is nothing to grant. Pasting needs XTEST, the global key listener needs RECORD or XInput 2.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <cstdlib>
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

// Asks a fresh connection to the X server, so that every answer is current; nothing without a
// server.
template <class F>
std::optional<bool> ask_server(F&& question) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  bool answer = question(d);
  XCloseDisplay(d);
  return answer;
}

bool desktop_is(const std::string& desktops, const char* name) {
  return desktops.find(name) != std::string::npos;
}

// The desktop's sound settings, where the microphone is chosen and unmuted.
std::vector<std::string> sound_settings_command() {
  const char* env = std::getenv("XDG_CURRENT_DESKTOP");
  std::string desktops = env ? env : "";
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
    return ask_server([](Display* d) { return has_extension(d, "XTEST"); });
  }
  std::optional<bool> input_monitoring() override {
    return ask_server([](Display* d) { return has_extension(d, "RECORD") || has_xinput2(d); });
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
};

}  // namespace

std::unique_ptr<Permissions> make_permissions() {
  return std::make_unique<LinuxPermissions>();
}

}  // namespace platform
