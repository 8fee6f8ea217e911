// The behaviour every Storage implementation owes the handlers, as a suite that runs over a
// factory: each implementation instantiates it with its own way to open a store.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/storage.h"

namespace storage_test {

// A folder of its own for one test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvona-storage-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct StorageBackend {
  std::string name;
  // Opens the store that belongs to `scratch`: the same store each time it is called with the
  // same folder (a reopening, or a second process's handle), an empty one for a new folder.
  std::function<std::unique_ptr<backend::Storage>(const std::filesystem::path& scratch)> open;
  // Why the engine cannot be tested here (its server is missing); empty, or not set: it can.
  std::function<std::string()> unavailable;
};

inline void PrintTo(const StorageBackend& b, std::ostream* os) {
  *os << b.name;
}

inline std::string backend_name(const testing::TestParamInfo<StorageBackend>& info) {
  return info.param.name;
}

class StorageContract : public testing::TestWithParam<StorageBackend> {
 protected:
  void SetUp() override {
    if (!GetParam().unavailable) return;
    if (auto why = GetParam().unavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  std::unique_ptr<backend::Storage> open() { return GetParam().open(dir_.path()); }
  ScratchDir dir_;
};

}  // namespace storage_test
