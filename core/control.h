// Commands from the control socket (`talvona ptt press|release|toggle`): a desktop's key bindings
// standing in for the hot key where the program cannot listen for keys itself.
#pragma once

#include <string>

namespace dictate_rt {

// Runs one command line and returns its answer: "ok", or "error: …" for anything but the three
// words. `press` and `release` are the hot key going down and up, whatever key PTT_KEY names, so
// hold, tap-to-toggle, the watchdog and the self-healing all work as with the key listener;
// `toggle` is a tap (a press at once followed by its release).
std::string control_command(const std::string& line);

}  // namespace dictate_rt
