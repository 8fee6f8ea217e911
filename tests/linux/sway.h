// A private headless sway for one test process: WAYLAND_DISPLAY and XDG_RUNTIME_DIR pointing at it,
// stopped by its process id when the tests end. sway refuses to run as root: under root it runs as
// the user nobody (setpriv keeps its process id), with a runtime folder of that user's own, which
// root's clients can still reach.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace sway {

inline bool available() {
  return std::system("command -v sway >/dev/null 2>&1") == 0;
}

class Server : public ::testing::Environment {
 public:
  // `config`: lines added to the compositor's configuration.
  explicit Server(std::string config = {}) : config_(std::move(config)) {}

  void SetUp() override {
    if (!available()) return;
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("talvona-sway-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "home");
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    { std::ofstream(dir_ / "config") << "xwayland disable\n" << config_; }
    const bool root = geteuid() == 0;
    if (root) {
      for (auto p : {dir_, dir_ / "run", dir_ / "home", dir_ / "config"})
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> args;
    if (root) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const char* a : {"sway", "-c"}) args.emplace_back(a);
    args.push_back((dir_ / "config").string());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "HOME=" + (dir_ / "home").string(),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                                    "WLR_BACKENDS=headless",
                                    "WLR_RENDERER=pixman",
                                    "WLR_LIBINPUT_NO_DEVICES=1"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
    const std::string log = (dir_ / "sway.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "sway could not be started";
    const auto socket = dir_ / "run" / "wayland-1";
    for (int i = 0; i < 300 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(socket)) << "sway did not open its socket; see " << log;
    setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    setenv("WAYLAND_DISPLAY", "wayland-1", 1);
  }

  void TearDown() override {
    if (pid_ > 0) {
      // sway sometimes lets the first SIGTERM go by while it shuts down: after a while, SIGKILL.
      kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 150 && waitpid(pid_, &st, WNOHANG) == 0; ++i) {
        if (i == 100) kill(pid_, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_ = -1;
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool running() const { return pid_ > 0; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::string config_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace sway
