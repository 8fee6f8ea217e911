#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/main.h"
#include "app/overlay.h"
#include "app/permissions.h"
#include "core/control.h"
#include "core/controller.h"
#include "core/insert.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/tts.h"
#include "core/worker.h"
#include "platform/control_socket.h"
#include "platform/error.h"
#include "platform/key_listener.h"
#include "service/status.h"

namespace dictate_app {
namespace {

bool wayland_session() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return w && *w;
}

// The control socket: `talvona ptt press|release|toggle` from the desktop's key bindings reach the
// controller exactly as the key listener's events for the hot key do. Null when it could not start.
std::unique_ptr<platform::ControlServer> start_control(const MainParts& parts) {
  try {
    auto server = parts.control_server();
    server->start([](const std::string& line) { return dictate_rt::control_command(line); });
    return server;
  } catch (const std::exception& e) {
    // A system without a control socket (macOS listens for keys itself) says nothing.
    if (platform::kind_of(e) != "Unsupported")
      dictate_rt::log_warning("control socket: " + platform::kind_of(e) + ": " + e.what());
    return nullptr;
  }
}

// One line at start on how the hot key reaches the program.
void log_hot_key_route(bool listening, const platform::ControlServer* control) {
  const std::string socket = control ? "`talvona ptt press|release|toggle` at " + control->path() : "";
  if (wayland_session()) {
    dictate_rt::log_info(
        "hot key: Wayland session: the compositor's key bindings drive it" +
        (control ? " through " + socket : std::string(" — but the control socket is not running")) +
        "; the X11 key listener " + (listening ? "serves X applications (XWayland)" : "is not running"));
  } else {
    dictate_rt::log_info(std::string("hot key: ") + (listening ? "the key listener" : "no key listener") +
                         (control ? "; key bindings may use " + socket : std::string()));
  }
}

}  // namespace

int main(MainParts parts) {
  if (!parts.start_worker) parts.start_worker = [](double secs) { return dictate_rt::start_worker(secs); };
  if (!parts.start_poller)
    parts.start_poller = [](double secs) {
      device::start_poller(std::chrono::milliseconds(static_cast<long long>(secs * 1000)));
    };
  if (!parts.refresh_status) parts.refresh_status = [] { device::refresh_status(); };
  if (!parts.key_listener) parts.key_listener = [] { return platform::make_key_listener(); };
  if (!parts.control_server)
    parts.control_server = [] { return platform::make_control_server(platform::control_socket_path(true)); };
  if (!parts.app.overlay) parts.app.overlay = [] { return make_hud_overlay(); };
  parts.app.update_checks = true;

  // 1. Accessibility: without trust, let the system ask the user, and go on without waiting.
  if (!_accessibility_trusted(false)) _accessibility_trusted(true);

  // 2. The dictation worker, waited for at most a few seconds.
  parts.start_worker(parts.worker_wait);

  // 3. The status poller, and 4. one refresh at once that does not hold up the start.
  parts.start_poller(60);
  std::thread(parts.refresh_status).detach();

  // 5. The hot key: from here on a dictation can start, menu or not. The read key, when there is
  // one, reads the selection aloud.
  dictate_rt::read_key_setup();
  auto listener = parts.key_listener();
  const bool listening = listener->start(
      [](platform::Key k) {
        dictate_rt::on_press(k);
        dictate_rt::read_key_press(k);
      },
      [](platform::Key k) {
        dictate_rt::on_release(k);
        dictate_rt::read_key_release(k);
      });
  if (!listening) dictate_rt::log_warning("Key listener: no way to listen for the hot key on this system");
  // The same controller entry points, for the key bindings of a desktop that keeps keys to itself.
  auto control = start_control(parts);
  log_hot_key_route(listening, control.get());
  // Wayland: the virtual keyboard for pasting, made before the first paste needs it.
  if (wayland_session()) dictate_rt::warm_key_poster();

  // 6. The menu, until Quit.
  TalvonaApp app(std::move(parts.app));
  if (parts.on_built) parts.on_built(app);
  int code = app.run();
  if (control) control->stop();
  listener->stop();
  return code;
}

}  // namespace dictate_app
