// The running executable on Linux: the kernel's link to it, which is already free of symbolic links.
#include <filesystem>
#include <system_error>

#include "platform/executable.h"

namespace platform {

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace platform
