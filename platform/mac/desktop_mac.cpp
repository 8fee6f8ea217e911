#include "platform/desktop.h"

namespace platform {

// A macOS login session always has its window server.
std::optional<std::string> desktop_unavailable() {
  return std::nullopt;
}

}  // namespace platform
