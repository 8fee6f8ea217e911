// The settings reader takes any file content, and writing one entry back keeps every other entry
// the reader saw and makes the new value the one read next.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.h"

namespace {
std::filesystem::path g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
  g_path = std::filesystem::path(shm) / ("talvona-fuzz-settings-" + std::to_string(::getpid())) / "config";
  std::filesystem::create_directories(g_path.parent_path());
  dictate_rt::set_config_path(g_path);
  std::atexit([] { std::filesystem::remove_all(g_path.parent_path()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ofstream(g_path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  const auto before = dictate_rt::load_config();
  try {
    dictate_rt::_persist_config("LANGUAGE", "fr");
  } catch (const std::exception&) {
    return 0;  // an unreadable file is left as it was
  }
  const auto after = dictate_rt::load_config();
  if (after.at("LANGUAGE") != "fr") std::abort();
  for (const auto& [key, value] : before) {
    // Only the written key may change; a key whose line was skipped as malformed reads as before.
    if (key != "LANGUAGE" && after.at(key) != value) std::abort();
  }
  return 0;
}
