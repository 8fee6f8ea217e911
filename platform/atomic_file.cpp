#include "platform/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
namespace {

// ".config.tmp-<pid>-XXXXXX": hidden, and naming its writer so that a later run can tell an
// abandoned file from one that another thread is still writing.
std::string temp_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

bool process_alive(pid_t pid) {
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& path) noexcept {
  const std::string prefix = temp_prefix(path);
  std::error_code ec;
  std::filesystem::directory_iterator it(path.parent_path().empty() ? "." : path.parent_path(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    long pid = 0;
    auto [end, err] = std::from_chars(first, last, pid);
    if (err != std::errc() || end == last || *end != '-' || pid <= 0) continue;  // not one of ours
    if (process_alive(static_cast<pid_t>(pid))) continue;
    std::error_code rm;
    std::filesystem::remove(entry.path(), rm);
  }
}

void replace_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  remove_stale_temporaries(path);
  std::string tmpl =
      (path.parent_path() / (temp_prefix(path) + std::to_string(::getpid()) + "-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmpl);
  auto fail = [&](const char* what, bool open) {
    int err = errno;
    if (open) ::close(fd);
    ::unlink(name.data());
    throw std::system_error(err, std::generic_category(), what);
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) fail("chmod", true);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", true);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("fsync", true);
  if (::close(fd) != 0) fail("close", false);
  if (::rename(name.data(), path.c_str()) != 0) fail("rename", false);
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace platform
