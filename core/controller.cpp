#include "core/controller.h"

#include <cmath>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/worker.h"

namespace dictate_rt {
namespace {

// Never destroyed: the watchdog thread uses it until the process ends.
std::mutex& _lock = *new std::mutex;
bool _recording = false;
bool _toggle_pending = false;
bool _toggle_mode = false;
double _press_time = 0;
std::once_flag _watchdog_started;

constexpr const char* kFinalizing = "\r⏳ finalisiere …\n";

[[noreturn]] void _watchdog_loop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::duration<double>(WATCHDOG_PERIOD));
    _watchdog_pass();
  }
}

}  // namespace

void on_press(platform::Key key) {
  if (key != PTT_KEY.load()) return;
  try {
    std::lock_guard g(_lock);
    if (_recording && !_processing.load()) {
      // The previous dictation ended without the controller's knowing (the microphone failed to
      // open, say): the flags are stale.
      _recording = _toggle_pending = _toggle_mode = false;
      close_stream();
      log_info("self-heal: veralteten Aufnahme-Zustand zurückgesetzt");
    }
    if (!_recording) {
      if (_processing.load()) return;  // still transcribing the previous one: the press is dropped
      _press_time = now();
      _toggle_pending = true;
      _recording = true;
      start_session();
    } else if (_toggle_mode) {
      _toggle_mode = false;
      _recording = false;
      console(kFinalizing);
      stop_session();
    }
    // else: key repeat while a held recording runs
  } catch (...) {
    // Nothing reaches the key listener.
  }
}

void on_release(platform::Key key) {
  if (key != PTT_KEY.load()) return;
  try {
    std::lock_guard g(_lock);
    if (!(_recording && _toggle_pending)) return;
    _toggle_pending = false;
    // The release decides: held long enough is push-to-talk, shorter is a tap that toggles. Time
    // stamps are large doubles, so a release at the threshold itself is allowed a nanosecond of noise.
    if (now() - _press_time >= HOLD_THRESHOLD.load() - 1e-9) {
      _recording = false;
      console(kFinalizing);
      stop_session();
    } else {
      _toggle_mode = true;
    }
  } catch (...) {
  }
}

void _ensure_watchdog() {
  std::call_once(_watchdog_started, [] { std::thread(_watchdog_loop).detach(); });
}

void _watchdog_pass() {
  try {
    bool recording, toggle;
    double held;
    {
      std::lock_guard g(_lock);
      recording = _recording;
      toggle = _toggle_mode;
      held = now() - _press_time;
    }
    if (!recording || held <= (toggle ? MAX_TOGGLE_SECS : MAX_HOLD_SECS)) return;
    log_warning("watchdog: Zwangsstop nach " + std::to_string(static_cast<long long>(std::floor(held))) +
                "s (toggle=" + (toggle ? "True" : "False") + ") — Aufnahme hing");
    console("\n⏱️  Auto-Stop (Aufnahme hing) — finalisiere\n");
    {
      std::lock_guard g(_lock);
      _recording = _toggle_mode = _toggle_pending = false;
    }
    stop_session();
  } catch (...) {
    // one failed pass must not end the watchdog
  }
}

ControllerFlags controller_flags() {
  std::lock_guard g(_lock);
  return {_recording, _toggle_pending, _toggle_mode};
}

void controller_reset() {
  std::lock_guard g(_lock);
  _recording = _toggle_pending = _toggle_mode = false;
  _press_time = 0;
}

}  // namespace dictate_rt
