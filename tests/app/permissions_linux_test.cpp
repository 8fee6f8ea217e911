// The Linux permission probes against X servers that offer or lack what the program needs, and the
// settings panes that the desktop has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/x_session.h"
#include "platform/permissions.h"

namespace {

struct ServerCase {
  const char* name;
  std::vector<std::string> xvfb_args;
  bool acc, input;
};

class ProbesOnServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ProbesOnServer, AnswerWhatTheServerOffers) {
  testx::XSession x(GetParam().xvfb_args);
  ASSERT_TRUE(x.ok());
  auto p = platform::make_permissions();
  EXPECT_EQ(p->accessibility(), GetParam().acc);
  EXPECT_EQ(p->input_monitoring(), GetParam().input);
  // There is no request to show on X11: the trust check answers as the probe does.
  EXPECT_EQ(p->accessibility_trusted(true), GetParam().acc);
  EXPECT_EQ(p->accessibility_trusted(false), GetParam().acc);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ProbesOnServer,
    ::testing::Values(ServerCase{"everything", {}, true, true},
                      ServerCase{"no_xtest", {"-extension", "XTEST"}, false, true},
                      // XInput 2 alone lets the listener run.
                      ServerCase{
                          "xinput2_only", {"-extension", "RECORD", "-extension", "XTEST"}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Probes, UndeterminedWithoutAnXServer) {
  setenv("DISPLAY", ":9999", 1);
  auto p = platform::make_permissions();
  EXPECT_EQ(p->accessibility(), std::nullopt);
  EXPECT_EQ(p->input_monitoring(), std::nullopt);
  EXPECT_EQ(p->accessibility_trusted(true), std::nullopt);
}

// Stand-ins for the desktops' settings programs on PATH, each noting how it was called.
class Panes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("talvona-panes-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    log = dir / "calls";
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    old_desktop = std::getenv("XDG_CURRENT_DESKTOP") ? std::getenv("XDG_CURRENT_DESKTOP") : "";
    // The stand-ins run with a PATH that still has the shell and echo.
    setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", old_desktop.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
  void program(const std::string& name) {
    auto f = dir / name;
    std::ofstream(f) << "#!/bin/sh\necho \"$0 $*\" >> '" << log.string() << "'\n";
    chmod(f.c_str(), 0755);
  }
  std::string read_log() {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The stand-in runs detached: wait for its whole line.
  std::string calls() {
    testx::wait_for([&] { return read_log().ends_with("\n"); }, 3);
    return read_log();
  }
  std::filesystem::path dir, log;
  std::string old_path, old_desktop;
};

TEST_F(Panes, MicrophoneOpensTheDesktopsSoundSettings) {
  program("gnome-control-center");
  program("systemsettings");
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  platform::make_permissions()->open_pane("Privacy_Microphone");
  EXPECT_EQ(calls(), (dir / "systemsettings").string() + " kcm_pulseaudio\n");
}

TEST_F(Panes, GnomeSoundSettingsWhenNoDesktopIsNamed) {
  program("gnome-control-center");
  program("pavucontrol");
  setenv("XDG_CURRENT_DESKTOP", "", 1);
  platform::make_permissions()->open_pane("Privacy_Microphone");
  EXPECT_EQ(calls(), (dir / "gnome-control-center").string() + " sound\n");
}

TEST_F(Panes, OtherAnchorsOpenNothing) {
  program("gnome-control-center");
  auto p = platform::make_permissions();
  for (const char* anchor :
       {"Privacy_Accessibility", "Privacy_ListenEvent", "Privacy_Microphone; touch x", ""})
    p->open_pane(anchor);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(Panes, NoSettingsProgramIsNoFailure) {
  setenv("PATH", dir.c_str(), 1);
  EXPECT_NO_THROW(platform::make_permissions()->open_pane("Privacy_Microphone"));
}

}  // namespace
