// The push-to-talk controller: presses and releases of the hot key start and stop dictations.
#pragma once

#include "platform/keys.h"

namespace dictate_rt {

inline constexpr double MAX_HOLD_SECS = 300;
inline constexpr double MAX_TOGGLE_SECS = 600;
inline constexpr double WATCHDOG_PERIOD = 0.5;

void on_press(platform::Key key);
void on_release(platform::Key key);

// Starts the watchdog thread on the first call; later calls do nothing.
void _ensure_watchdog();
// One pass of the watchdog (its thread runs this every WATCHDOG_PERIOD seconds).
void _watchdog_pass();

// Tests: the flags (recording, toggle_pending, toggle_mode), and a reset to idle.
struct ControllerFlags {
  bool recording, toggle_pending, toggle_mode;
};
ControllerFlags controller_flags();
void controller_reset();

}  // namespace dictate_rt
