// The running executable on macOS: dyld's record of it, with symbolic links resolved.
#include <mach-o/dyld.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/executable.h"

namespace platform {

std::string executable_path() {
  uint32_t size = PATH_MAX;
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.resize(size);  // too small: size now holds the length needed
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  }
  char* real = realpath(buf.data(), nullptr);
  if (!real) return {};
  std::string path(real);
  free(real);
  return path;
}

}  // namespace platform
