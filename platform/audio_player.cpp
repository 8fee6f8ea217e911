#include "platform/audio_player.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

class ChildPlayback final : public Playback {
 public:
  ChildPlayback(pid_t pid, bool group) : pid_(pid), group_(group) {}

  bool running() override {
    std::lock_guard g(m_);
    return !ended_;
  }

  void stop() override {
    std::lock_guard g(m_);
    // Under the lock the child is either still running or exited but not yet reaped: its id
    // cannot belong to another process yet.
    if (!ended_) ::kill(group_ ? -pid_ : pid_, SIGTERM);
  }

  // Waits for the child to exit, marks it ended, then reaps it.
  void wait_end() {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
    }
    {
      std::lock_guard g(m_);
      ended_ = true;
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  std::mutex m_;
  const pid_t pid_;
  const bool group_;
  bool ended_ = false;
};

class CommandPlayer final : public AudioPlayer {
 public:
  explicit CommandPlayer(std::vector<std::string> command) : command_(std::move(command)) {}

  std::shared_ptr<Playback> play(const std::filesystem::path& file, bool own_session,
                                 std::function<void()> on_end) override {
    if (command_.empty()) return nullptr;
    auto exe = find_program(command_[0]);
    if (!exe) return nullptr;
    std::vector<std::string> args = command_;
    args[0] = *exe;
    args.push_back(file.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return nullptr;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (own_session) {
#ifdef POSIX_SPAWN_SETSID
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
#else
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
#endif
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return nullptr;

    auto playback = std::make_shared<ChildPlayback>(pid, own_session);
    // A thread of its own waits for the end, so that no zombie stays and nobody else waits.
    std::thread([playback, on_end = std::move(on_end)] {
      playback->wait_end();
      if (on_end) on_end();
    }).detach();
    return playback;
  }

 private:
  std::vector<std::string> command_;
};

}  // namespace

std::optional<std::vector<std::string>> audio_player_command() {
#ifdef __APPLE__
  return std::vector<std::string>{"afplay"};
#else
  if (find_program("ffplay"))
    return std::vector<std::string>{"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet"};
  if (find_program("mpg123")) return std::vector<std::string>{"mpg123", "-q"};
  if (find_program("pw-play")) return std::vector<std::string>{"pw-play"};
  return std::nullopt;
#endif
}

std::unique_ptr<AudioPlayer> make_audio_player() {
  return std::make_unique<CommandPlayer>(audio_player_command().value_or(std::vector<std::string>{}));
}

std::unique_ptr<AudioPlayer> make_command_player(std::vector<std::string> command) {
  return std::make_unique<CommandPlayer>(std::move(command));
}

}  // namespace platform
