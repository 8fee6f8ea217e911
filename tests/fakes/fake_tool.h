// Test support: shell scripts that stand in for command-line tools, in a private temporary folder
// that can be put in front of PATH for the life of a scope.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fakes {

// A private temporary folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvona-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes an executable "#!/bin/sh" script `name` with `body` into `dir`; returns its path.
inline std::filesystem::path write_tool(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& body) {
  auto p = dir / name;
  {
    std::ofstream out(p, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(p.c_str(), 0755);
  return p;
}

// Sets an environment variable for the life of the scope (nothing: unset), then restores it.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A PATH value: `dir` alone, or `dir` in front of the current PATH.
inline std::string path_with(const std::filesystem::path& dir, bool keep_old) {
  std::string p = dir.string();
  if (keep_old) {
    if (const char* old = std::getenv("PATH")) p += ":" + std::string(old);
  }
  return p;
}

}  // namespace fakes
