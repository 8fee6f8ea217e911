#include "platform/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

void* module_symbol(const char* file, const char* symbol) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, void*> found;
  std::lock_guard g(mu);
  auto [it, fresh] = found.try_emplace({file, symbol}, nullptr);
  if (!fresh) return it->second;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  auto dir = exe.parent_path();
  for (int up = 0; up < 3 && !dir.empty(); ++up, dir = dir.parent_path()) {
    const auto path = dir.parent_path() / "lib" / "talvona" / file;
    if (::access(path.c_str(), R_OK) != 0) continue;
    // Loaded for the rest of the process: unloading would leave parts of the module's own
    // dependencies mapped anyway, and the next use would pay the loading again.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) continue;
    if (void* sym = ::dlsym(handle, symbol)) return it->second = sym;
    ::dlclose(handle);
  }
  return nullptr;
}

}  // namespace platform
