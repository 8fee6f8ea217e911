// The AAC encoder lives in a module of its own (libtalvona_aac.so, aac_stream.cpp), loaded when the
// first dictation asks for an encoder and kept from then on. FFmpeg's libraries and the dozens of
// codec libraries they pull in would otherwise be mapped from the start: some 15 MB of resident
// memory for a program that may sit in the tray all day without a dictation.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "providers/providers.h"

namespace providers {
namespace {

using Create = AacStream* (*)(std::size_t);

// Where the module may be: in lib/talvona beside the program's folder (/usr/bin/talvona and
// /usr/lib/talvona once installed) or a level or two further up (the build tree's programs, tests
// and benchmarks under build/<preset>/, the module in build/<preset>/lib/talvona).
std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return out;
  auto dir = exe.parent_path();
  for (int up = 0; up < 3 && !dir.empty(); ++up, dir = dir.parent_path())
    out.push_back(dir.parent_path() / "lib" / "talvona" / "libtalvona_aac.so");
  return out;
}

Create load() {
  static std::once_flag once;
  static Create create = nullptr;
  std::call_once(once, [] {
    for (const auto& path : candidates()) {
      if (::access(path.c_str(), R_OK) != 0) continue;
      // Loaded for the rest of the process: unloading would leave parts of FFmpeg's dependencies
      // mapped anyway, and the next dictation would pay the loading again.
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) continue;
      create = reinterpret_cast<Create>(::dlsym(handle, "talvona_aac_create"));
      if (create) return;
      ::dlclose(handle);
    }
  });
  return create;
}

}  // namespace

std::unique_ptr<AacStream> AacStream::create(std::size_t max_output) {
  Create make = load();
  return std::unique_ptr<AacStream>(make ? make(max_output) : nullptr);
}

bool _aac_in_process() {
  return load() != nullptr;
}

}  // namespace providers
