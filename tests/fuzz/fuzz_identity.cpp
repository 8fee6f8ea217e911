// The identity file reader takes any content: the identity that comes out is never empty, has no
// control characters (it travels in a header) and is at least 16 characters long.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "service/device_id.h"

namespace {
std::filesystem::path g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  g_file = std::filesystem::path(shm) / ("talvona-fuzz-identity-" + std::to_string(::getpid())) / "device";
  std::filesystem::create_directories(g_file.parent_path());
  std::atexit([] { std::filesystem::remove_all(g_file.parent_path()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ofstream(g_file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  const std::string id = device::_device_id_from(g_file, std::nullopt);
  if (id.size() < 16) std::abort();
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) std::abort();
  return 0;
}
