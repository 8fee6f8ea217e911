// Writes the settings file or the identity file over and over until it is killed, so that a test can
// kill it at arbitrary points of a write.
//   persist_loop settings CONFIG VALUE_A VALUE_B
//   persist_loop identity DEVICE_FILE
// Prints "ready" on standard output once the first write is complete.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.h"
#include "service/device_id.h"

int main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[1] : "";
  if (what == "settings" && argc == 5) {
    dictate_rt::set_config_path(argv[2]);
    const std::string values[2] = {argv[3], argv[4]};
    for (unsigned long i = 0;; ++i) {
      dictate_rt::_persist_config("NOTE", values[i % 2]);
      if (i == 0) std::puts("ready"), std::fflush(stdout);
    }
  }
  if (what == "identity" && argc == 3) {
    const std::filesystem::path devf = argv[2];
    for (unsigned long i = 0;; ++i) {
      std::error_code ec;
      std::filesystem::remove(devf, ec);
      device::_device_id_from(devf, std::nullopt);
      if (i == 0) std::puts("ready"), std::fflush(stdout);
    }
  }
  std::fprintf(stderr, "usage: persist_loop settings CONFIG A B | identity FILE\n");
  return 2;
}
