#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace dictate_rt;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path fresh_dir(const char* name) {
  auto d =
      fs::temp_directory_path() / (std::string("talvona-log-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  return d;
}

TEST(Log, LinesCarryTimeLevelAndMessage) {
  auto dir = fresh_dir("format");
  auto file = dir / "sub" / "Talvona.log";  // the folder is created when missing
  log_setup(file);
  log_info("session start (lang=en, mode=direkter Key)");
  log_warning("verloren (dur=1.0s, err=none)");
  std::string text = slurp(file);
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (INFO|WARNING) .*)");
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    got.push_back(l.substr(24));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"INFO session start (lang=en, mode=direkter Key)",
                                           "WARNING verloren (dur=1.0s, err=none)"}));
  fs::remove_all(dir);
}

TEST(Log, RotatesAtAMillionBytesKeepingTwoOlderFiles) {
  auto dir = fresh_dir("rotate");
  log_setup(dir / "Talvona.log");
  const std::string msg(999, 'x');
  for (int i = 0; i < 3500; ++i) log_info(msg);  // about 3.6 MB
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
    EXPECT_LE(fs::file_size(e.path()), 1'000'000u) << e.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Talvona.1.log", "Talvona.2.log", "Talvona.log"}));
  fs::remove_all(dir);
}

TEST(Log, ProgramRunsOnWithoutALog) {
  auto dir = fresh_dir("blocked");
  fs::create_directories(dir);
  std::ofstream(dir / "not-a-folder") << "x";
  log_setup(dir / "not-a-folder" / "Talvona.log");  // its folder cannot be made
  log_capture_start();
  log_info("still here");
  EXPECT_EQ(log_captured(), std::vector<std::string>{"INFO still here"});
  fs::remove_all(dir);
}

TEST(Log, DefaultPlaceFollowsXdgStateHome) {
  ::setenv("XDG_STATE_HOME", "/tmp/state-home", 1);
  EXPECT_EQ(default_log_path(), fs::path("/tmp/state-home/talvona/Talvona.log"));
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_log_path(), fs::path("/home/someone/.local/state/talvona/Talvona.log"));
}

}  // namespace
