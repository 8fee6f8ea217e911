#include "platform/linux/wayland_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/error.h"
#include "platform/process.h"

extern char** environ;

namespace platform::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// wl-copy and wl-paste exchange UTF-8 whatever the user's locale says.
std::vector<std::string> utf8_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("LC_ALL=C.UTF-8");
  return env;
}

// Starts `wl-copy --foreground` in a session of its own with `text` on its standard input.
pid_t start_wl_copy(const std::string& text, Clock::time_point deadline) {
  auto exe = find_program("wl-copy");
  if (!exe) throw Error("FileNotFoundError", "No such file or directory: 'wl-copy'");
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw Error("OSError", std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_store = {*exe, "--foreground", "--type", "text/plain;charset=utf-8"};
  std::vector<std::string> env_store = utf8_environment();
  std::vector<char*> args, envp;
  for (auto& s : argv_store) args.push_back(s.data());
  args.push_back(nullptr);
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    throw Error("OSError", std::string("wl-copy: ") + std::strerror(rc));
  }
  // wl-copy reads all of its input before it takes the selection.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write_no_sigpipe(in[1], text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      pollfd p{in[1], POLLOUT, 0};
      poll(&p, 1, 10);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  close(in[1]);
  if (off < text.size()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    throw Error("OSError", "wl-copy did not take the whole text");
  }
  return pid;
}

// True once `pid` has ended (and has been waited for).
bool ended(pid_t pid) {
  int status;
  pid_t r = waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

void WlCopyOwner::set(const std::string& text, milliseconds timeout) {
  std::lock_guard g(m_);
  reap_locked();
  const auto deadline = Clock::now() + timeout;
  pid_t pid = start_wl_copy(text, deadline);
  // Served once a reader gets it back; a wl-copy that ends first found no compositor.
  for (;;) {
    if (ended(pid)) throw Error("CalledProcessError", "wl-copy ended before it served the text");
    RunOptions o;
    o.timeout = milliseconds(1000);
    o.env_extra = {{"LC_ALL", "C.UTF-8"}};
    RunResult r = run({"wl-paste", "--no-newline", "--type", "text"}, o);
    if (r.exit_code == 0 && r.out == text) break;
    // wl-paste sees no text for an empty selection: an empty text is served once wl-copy has
    // read its input and still runs.
    if (text.empty() && r.exit_code != 0 && Clock::now() + milliseconds(100) < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
      if (!ended(pid)) break;
    }
    if (Clock::now() >= deadline) {
      end_locked(pid, milliseconds(0));
      throw Error("Timeout", "wl-copy did not take the clipboard");
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The owner before has lost the selection and ends by itself; one that lingers is ended.
  if (current_) older_.push_back(current_);
  current_ = pid;
  for (pid_t old : older_) end_locked(old, milliseconds(500));
  older_.clear();
}

pid_t WlCopyOwner::owner() const {
  std::lock_guard g(m_);
  return current_;
}

void WlCopyOwner::end() {
  std::lock_guard g(m_);
  if (current_) end_locked(current_, milliseconds(0));
  current_ = 0;
}

void WlCopyOwner::reap_locked() {
  // An owner that ended (another program took the selection, the compositor went away) is waited
  // for; its process id is no longer ours.
  if (current_ && ended(current_)) current_ = 0;
  older_.erase(std::remove_if(older_.begin(), older_.end(), ended), older_.end());
}

void WlCopyOwner::end_locked(pid_t pid, milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  while (!ended(pid)) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace platform::desktop
