#include <chrono>
#include <thread>

#include "app/main.h"
#include "app/overlay.h"
#include "app/permissions.h"
#include "core/controller.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/tts.h"
#include "core/worker.h"
#include "platform/key_listener.h"
#include "service/status.h"

namespace dictate_app {

int main(MainParts parts) {
  if (!parts.start_worker) parts.start_worker = [](double secs) { return dictate_rt::start_worker(secs); };
  if (!parts.start_poller)
    parts.start_poller = [](double secs) {
      device::start_poller(std::chrono::milliseconds(static_cast<long long>(secs * 1000)));
    };
  if (!parts.refresh_status) parts.refresh_status = [] { device::refresh_status(); };
  if (!parts.key_listener) parts.key_listener = [] { return platform::make_key_listener(); };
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
  if (!listener->start(
          [](platform::Key k) {
            dictate_rt::on_press(k);
            dictate_rt::read_key_press(k);
          },
          [](platform::Key k) {
            dictate_rt::on_release(k);
            dictate_rt::read_key_release(k);
          }))
    dictate_rt::log_warning("Key listener: no way to listen for the hot key on this system");

  // 6. The menu, until Quit.
  TalvonaApp app(std::move(parts.app));
  if (parts.on_built) parts.on_built(app);
  int code = app.run();
  listener->stop();
  return code;
}

}  // namespace dictate_app
