// The settings file and the identity file survive a kill at any point of a write: another process
// rewrites them in a loop and is killed at random moments; each time the file must be the old or
// the new content, whole, owner-only, and the next start must leave no temporary file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "service/device_id.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Starts the writer, waits for its first complete write, lets it run for `delay` and kills it.
void run_and_kill(std::vector<std::string> args, std::chrono::microseconds delay) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[6] = {};
  ASSERT_EQ(::read(out[0], buf, sizeof buf), static_cast<ssize_t>(sizeof buf)) << "the writer did not start";
  ::close(out[0]);
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvona-crash-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    dictate_rt::set_config_path({});
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::mt19937 rng_{std::random_device{}()};
  std::uniform_int_distribution<int> delay_us_{0, 20000};
  static constexpr int kRounds = 40;
};

TEST_F(CrashSafety, SettingsFileIsOldOrNewAfterKill) {
  const fs::path config = dir_ / "config";
  // Values large enough that a write takes a while, so that kills land inside writes too.
  const std::string a(100 * 1024, 'a'), b(100 * 1024, 'b');  // one argument holds at most 128 KiB
  const std::string head = "LANGUAGE=de\nPTT_KEY=alt_r\n";
  const std::set<std::string> whole = {head + "NOTE=" + a + "\n", head + "NOTE=" + b + "\n"};
  int interrupted = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      std::ofstream(config, std::ios::binary) << head << "NOTE=" << a << "\n";
      fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
    }
    run_and_kill({PERSIST_LOOP, "settings", config.string(), b, a},
                 std::chrono::microseconds(delay_us_(rng_)));
    const std::string text = slurp(config);
    ASSERT_TRUE(whole.count(text)) << "round " << round << ": " << text.size() << " bytes, a torn file";
    EXPECT_EQ(mode_of(config), 0600u);
    if (names_in(dir_).size() > 1) ++interrupted;

    // The next start reads the complete file and tidies the abandoned temporary file.
    dictate_rt::set_config_path(config);
    auto cfg = dictate_rt::load_config();
    EXPECT_EQ(cfg["LANGUAGE"], "de");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"config"}) << "round " << round;
  }
  std::printf("kills that interrupted a write: %d of %d\n", interrupted, kRounds);
}

TEST_F(CrashSafety, IdentityFileIsAbsentOrWholeAfterKill) {
  const fs::path devf = dir_ / "device";
  const std::string id = device::_device_id_from(dir_ / "reference", std::nullopt);
  fs::remove(dir_ / "reference");
  ASSERT_EQ(id.size(), 32u);
  for (int round = 0; round < kRounds; ++round) {
    run_and_kill({PERSIST_LOOP, "identity", devf.string()}, std::chrono::microseconds(delay_us_(rng_)));
    if (fs::exists(devf)) {
      EXPECT_EQ(slurp(devf), id) << "round " << round;
      EXPECT_EQ(mode_of(devf), 0600u);
    }
    // The next start keeps or writes the identity and leaves nothing else behind.
    EXPECT_EQ(device::_device_id_from(devf, std::nullopt), id);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"device"}) << "round " << round;
    EXPECT_EQ(mode_of(devf), 0600u);
  }
}

// A temporary file whose writer still runs (another thread of this process, say) is left alone.
TEST_F(CrashSafety, LiveWritersTemporaryFileIsKept) {
  const fs::path config = dir_ / "config";
  const fs::path mine = dir_ / (".config.tmp-" + std::to_string(::getpid()) + "-abcdef");
  const fs::path dead = dir_ / ".config.tmp-999999999-abcdef";
  const fs::path other = dir_ / "config.backup";
  for (const auto& p : {mine, dead, other}) std::ofstream(p) << "x";
  dictate_rt::set_config_path(config);
  dictate_rt::load_config();
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(other)) << "a file of the user's was removed";
}

}  // namespace
