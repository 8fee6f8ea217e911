// Whether there is a desktop session to run the program in.
#pragma once

#include <optional>
#include <string>

namespace platform {

// Why the program cannot reach the desktop (no display server, say), or nothing when it can.
std::optional<std::string> desktop_unavailable();

}  // namespace platform
