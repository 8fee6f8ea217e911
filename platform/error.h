// Failures that travel between the platform layer, the network client and the core.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace platform {

// A failure with a short kind name ("ConnectionError", "Timeout", "PortAudioError", ...) and a
// message. Log lines print the two as "%s: %s".
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// The kind name of any exception: an Error's own kind, else a generic name for the C++ type.
std::string kind_of(const std::exception& e);

}  // namespace platform
