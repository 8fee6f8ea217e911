// The control socket on Linux: a Unix stream socket in a folder only this user can enter, and the
// peer's user checked with SO_PEERCRED on every connection, so that even a socket reached through
// wider file modes obeys nobody but the program's own user. One short command per connection,
// answered with one line, then closed.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/control_socket.h"
#include "platform/error.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connected client may take to send its command.
constexpr int kReadTimeoutMs = 1000;

std::string errno_text(const std::string& what, int err = errno) {
  return what + ": " + std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(a.sun_path))
    throw Error("OSError", "control socket path too long or empty: " + path);
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// A connected stream socket to `path`; errno tells why when the result is invalid.
Fd connect_to(const std::string& path) {
  sockaddr_un a = address_of(path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away: nobody left to answer
    off += static_cast<std::size_t>(n);
  }
}

// Reads up to the first newline, at most `max` bytes before it. Nothing when the line is longer,
// or when the peer sends nothing whole before `deadline`; a peer that closes its side ends the line.
enum class ReadResult { line, too_long, timeout };
ReadResult read_line(int fd, std::size_t max, Clock::time_point deadline, std::string& line) {
  line.clear();
  char buf[128];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ReadResult::timeout;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? ReadResult::timeout : ReadResult::line;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ReadResult::line;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') return ReadResult::line;
      if (line.size() == max) return ReadResult::too_long;
      line.push_back(buf[i]);
    }
  }
}

class LinuxControlServer final : public ControlServer {
 public:
  explicit LinuxControlServer(std::string path) : path_(std::move(path)) {}
  ~LinuxControlServer() override { stop(); }

  void start(Handler handler) override {
    std::lock_guard g(m_);
    if (thread_.joinable()) return;
    take_over_stale_socket();
    sockaddr_un a = address_of(path_);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) throw Error("OSError", errno_text("socket"));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      throw Error(errno == EADDRINUSE ? "AddressInUse" : "OSError", errno_text("bind " + path_));
    // The folder keeps everyone else out already; the socket's own mode says the same.
    struct stat st {};
    if (::chmod(path_.c_str(), 0600) != 0 || ::lstat(path_.c_str(), &st) != 0) {
      int err = errno;
      ::unlink(path_.c_str());
      throw Error("OSError", errno_text("chmod " + path_, err));
    }
    if (::listen(fd.get(), 8) != 0) {
      int err = errno;
      ::unlink(path_.c_str());
      throw Error("OSError", errno_text("listen", err));
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      int err = errno;
      ::unlink(path_.c_str());
      throw Error("OSError", errno_text("pipe", err));
    }
    inode_ = st.st_ino;
    listen_ = std::move(fd);
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    thread_ = std::thread([this, h = std::move(handler)] { serve(h); });
  }

  void stop() override {
    std::lock_guard g(m_);
    if (!thread_.joinable()) return;
    char c = 1;
    while (::write(wake_write_.get(), &c, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    // Remove the socket file only while it is still ours (a later program may have replaced it).
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
    listen_.reset();
    wake_read_.reset();
    wake_write_.reset();
  }

  const std::string& path() const override { return path_; }

 private:
  // A socket file nobody answers on is what a crashed program leaves behind: remove it. One that
  // answers belongs to a program that runs, and stays.
  void take_over_stale_socket() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      Fd probe = connect_to(path_);
      if (probe.get() >= 0) throw Error("AddressInUse", "another Talvona already answers at " + path_);
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
      throw Error("OSError", errno_text("remove the stale " + path_));
  }

  void serve(const Handler& handler) {
    for (;;) {
      pollfd p[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      Fd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      answer(client.get(), handler);
    }
  }

  static void answer(int fd, const Handler& handler) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred) ||
        cred.uid != ::geteuid()) {
      write_all(fd, "error: refused: the command comes from another user\n");
      return;
    }
    std::string line;
    switch (read_line(fd, kControlLineMax, Clock::now() + std::chrono::milliseconds(kReadTimeoutMs), line)) {
      case ReadResult::too_long:
        write_all(fd, "error: refused: command too long\n");
        return;
      case ReadResult::timeout:
        write_all(fd, "error: refused: no command in time\n");
        return;
      case ReadResult::line:
        break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string reply;
    try {
      reply = handler(line);
    } catch (const std::exception& e) {
      reply = std::string("error: ") + e.what();
    }
    write_all(fd, reply + "\n");
  }

  std::mutex m_;
  std::string path_;
  Fd listen_, wake_read_, wake_write_;
  ino_t inode_ = 0;
  std::thread thread_;
};

// Makes `dir` (mode 0700) when it is missing and checks that only this user can enter it.
void make_private_folder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error("UnsafeFolder", errno_text("mkdir " + dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw Error("UnsafeFolder", errno_text("stat " + dir));
  if (!S_ISDIR(st.st_mode)) throw Error("UnsafeFolder", dir + " is not a folder");
  if (st.st_uid != ::geteuid()) throw Error("UnsafeFolder", dir + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    throw Error("UnsafeFolder", errno_text("chmod " + dir));
}

}  // namespace

std::unique_ptr<ControlServer> make_control_server(const std::string& path) {
  return std::make_unique<LinuxControlServer>(path);
}

std::string send_control_command(const std::string& path, const std::string& command,
                                 std::chrono::milliseconds timeout) {
  Fd fd = connect_to(path);
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT || err == ECONNREFUSED)
      throw Error("NotRunning", "no Talvona program answers at " + path);
    throw Error("OSError", errno_text("connect " + path, err));
  }
  write_all(fd.get(), command + "\n");
  ::shutdown(fd.get(), SHUT_WR);
  std::string line;
  if (read_line(fd.get(), 4096, Clock::now() + timeout, line) == ReadResult::timeout)
    throw Error("Timeout", "the program at " + path + " did not answer");
  if (line.empty()) throw Error("OSError", "the program at " + path + " closed without an answer");
  return line;
}

std::string control_socket_path(bool make_folder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir;
  if (runtime && runtime[0] == '/') {
    dir = std::string(runtime) + "/talvona";
  } else {
    // No runtime folder (a session without logind, su, cron): a folder of this user's own in /tmp,
    // which nobody else can have made first without failing the ownership check below.
    dir = "/tmp/talvona-" + std::to_string(::geteuid());
  }
  if (make_folder) make_private_folder(dir);
  return dir + "/control";
}

}  // namespace platform
