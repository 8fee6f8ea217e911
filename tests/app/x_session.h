// A private X server (Xvfb) for a test, optionally with a tray host (trayer), torn down at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace testx {

// Xlib stays out of this header (its macros clash with Qt and GoogleTest): x_session.cpp.
// Whether an X server answers on `display`.
bool can_connect(const std::string& display);
// Whether a system tray has taken the selection on $DISPLAY.
bool tray_owned();
// Whether the tray host has taken window `w` in (its parent is no longer the root window).
bool embedded(unsigned long w);
// Moves the pointer through XTEST.
void move_to(int x, int y);
// A real pointer click through XTEST, as the user would make it.
void click_at(int x, int y, unsigned button = 1);

inline pid_t spawn(const std::vector<std::string>& argv, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    for (int fd = 3; fd < 256; ++fd)
      if (fd != keep_fd) close(fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

inline void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Polls `cond` every 10 ms for at most `secs`.
template <class F>
bool wait_for(F&& cond, double secs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class XSession {
 public:
  // Starts Xvfb on a display that no other server uses (extra arguments such as "-extension",
  // "XTEST" go to it) and points DISPLAY at it. Display numbers are picked here rather than by
  // -displayfd: several test processes on one machine must never share or steal a display.
  explicit XSession(std::vector<std::string> extra = {}) {
    for (int tries = 0, n = 200 + static_cast<int>(getpid() % 700); tries < 40; ++tries, ++n) {
      std::string num = std::to_string(n);
      if (access(("/tmp/.X" + num + "-lock").c_str(), F_OK) == 0 ||
          access(("/tmp/.X11-unix/X" + num).c_str(), F_OK) == 0)
        continue;
      std::vector<std::string> argv = {"Xvfb",       ":" + num,   "-screen", "0",
                                       "800x600x24", "-nolisten", "tcp",     "-noreset"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      xvfb_ = spawn(argv);
      bool up =
          wait_for([&] { return can_connect(":" + num) || waitpid(xvfb_, nullptr, WNOHANG) == xvfb_; }, 10);
      if (up && can_connect(":" + num)) {
        display_ = ":" + num;
        setenv("DISPLAY", display_.c_str(), 1);
        return;
      }
      end(xvfb_);
    }
  }
  ~XSession() {
    end(trayer_);
    end(xvfb_);
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // Starts trayer and waits until it owns the system tray selection.
  bool start_tray() {
    trayer_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                     "32", "--tint", "0xdddddd", "--transparent", "false"});
    return wait_for([&] { return tray_owned(); }, 10);
  }

 private:
  pid_t xvfb_ = -1;
  pid_t trayer_ = -1;
  std::string display_;
};

}  // namespace testx
