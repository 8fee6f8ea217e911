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

// Where the module may be: beside the program, in the installed library folder, in the build tree.
std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    out.push_back(exe.parent_path() / "libtalvona_aac.so");
    out.push_back(exe.parent_path().parent_path() / "lib" / "talvona" / "libtalvona_aac.so");
  }
#ifdef TALVONA_AAC_MODULE
  out.emplace_back(TALVONA_AAC_MODULE);
#endif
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
