// The player child process: it ends by itself or when stopped, its end is reported once, and a
// stop reaches only the player (and, when it leads one, its process group).
#include "platform/audio_player.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fakes/wait.h"

namespace {

namespace fs = std::filesystem;

class AudioPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("audio_player_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = dir / "morva_tts_abc.mp3";
    std::ofstream(file) << "audio";
  }
  void TearDown() override { fs::remove_all(dir); }

  // True while a process with this id exists and is not a zombie.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return ::kill(pid, 0) == 0;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  fs::path dir, file;
  std::atomic<int> ends{0};
};

TEST_F(AudioPlayerTest, PlayerThatEndsByItselfIsReportedOnce) {
  // The file's path comes last: here it is $0 of the script.
  auto player = platform::make_command_player({"sh", "-c", "test -f \"$0\""});
  auto p = player->play(file, false, [this] { ++ends; });
  ASSERT_TRUE(p);
  ASSERT_TRUE(fakes::wait_until([&] { return ends.load() == 1; }));
  EXPECT_FALSE(p->running());
  p->stop();  // after the end: nothing to signal
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(AudioPlayerTest, StopEndsThePlayerAndItsOwnGroup) {
  struct Case {
    const char* name;
    bool own_session;
  };
  for (const Case c : {Case{"child of this program", false}, Case{"session of its own", true}}) {
    SCOPED_TRACE(c.name);
    ends = 0;
    const fs::path pids = dir / (std::string(c.own_session ? "own" : "plain") + ".pids");
    // A player that starts a helper of its own (as a decoder pipeline would) and waits.
    auto player = platform::make_command_player(
        {"sh", "-c", "sleep 60 & echo $$ $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait", pids.string()});
    auto p = player->play(dir / "unused.mp3", c.own_session, [this] { ++ends; });
    ASSERT_TRUE(p);
    ASSERT_TRUE(fakes::wait_until([&] { return fs::exists(pids); }));
    pid_t shell = 0, helper = 0;
    std::ifstream(pids) >> shell >> helper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(p->running());
    EXPECT_EQ(::getpgid(shell) == shell, c.own_session);
    EXPECT_EQ(::getsid(shell) == shell, c.own_session);

    p->stop();
    ASSERT_TRUE(fakes::wait_until([&] { return ends.load() == 1; }));
    EXPECT_FALSE(p->running());
    EXPECT_FALSE(alive(shell));
    if (c.own_session) {
      EXPECT_TRUE(fakes::wait_until([&] { return !alive(helper); })) << "the group was stopped whole";
    } else {
      ::kill(helper, SIGKILL);  // only the player itself was asked to end
    }
  }
}

TEST_F(AudioPlayerTest, MissingPlayerStartsNothing) {
  auto player = platform::make_command_player({"no-such-player-program-here"});
  EXPECT_EQ(player->play(file, false, [this] { ++ends; }), nullptr);
  EXPECT_EQ(platform::make_command_player({})->play(file, false, {}), nullptr);
  EXPECT_EQ(ends.load(), 0);
}

TEST_F(AudioPlayerTest, ThisPlatformsPlayerPlaysMp3) {
  auto cmd = platform::audio_player_command();
  if (!cmd) GTEST_SKIP() << "no MP3 player installed";
#ifdef __APPLE__
  EXPECT_EQ(cmd->front(), "afplay");
#else
  const std::string name = cmd->front();
  EXPECT_TRUE(name == "ffplay" || name == "mpg123" || name == "pw-play") << name;
  if (name == "ffplay") {
    // Without a window, and ending with the file, so that its end can be waited for.
    EXPECT_NE(std::find(cmd->begin(), cmd->end(), "-nodisp"), cmd->end());
    EXPECT_NE(std::find(cmd->begin(), cmd->end(), "-autoexit"), cmd->end());
  }
#endif
}

}  // namespace
