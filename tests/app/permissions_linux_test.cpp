// The Linux permission probes against X servers that offer or lack what the program needs, and the
// settings panes that the desktop has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// A server's extensions do not change while it runs: the probes ask it once, however often the
// menu refreshes, and still answer after the connection is gone.
TEST(Probes, AskEachServerOnce) {
  auto p = platform::make_permissions();
  auto without_xtest = std::make_unique<testx::XSession>(std::vector<std::string>{"-extension", "XTEST"});
  ASSERT_TRUE(without_xtest->ok());
  const std::string first = without_xtest->display();
  EXPECT_EQ(p->accessibility(), false);
  EXPECT_EQ(p->input_monitoring(), true);
  // Another display is another server, asked anew.
  testx::XSession full;
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(p->accessibility(), true);
  // Back on the first display, whose server has gone meanwhile: its answers stand.
  setenv("DISPLAY", first.c_str(), 1);
  without_xtest.reset();
  EXPECT_EQ(p->accessibility(), false);
  EXPECT_EQ(p->input_monitoring(), true);
  setenv("DISPLAY", full.display().c_str(), 1);
}

// In a Wayland session the X server of XWayland sees only the keys of X applications: the hot key
// cannot work everywhere, whatever that server offers. Pasting into X applications still works.
TEST(Probes, WaylandSessionHasNoGlobalHotKey) {
  testx::XSession x;
  ASSERT_TRUE(x.ok());
  struct Case {
    const char *wayland_display, *session_type;
    bool input;
  };
  for (Case c : {Case{"wayland-0", "", false}, Case{"", "wayland", false},
                 Case{"wayland-0", "wayland", false}, Case{"", "x11", true}, Case{"", "", true}}) {
    setenv("WAYLAND_DISPLAY", c.wayland_display, 1);
    setenv("XDG_SESSION_TYPE", c.session_type, 1);
    auto p = platform::make_permissions();
    EXPECT_EQ(p->input_monitoring(), c.input) << c.wayland_display << "/" << c.session_type;
    EXPECT_EQ(p->accessibility(), true) << c.wayland_display << "/" << c.session_type;
    EXPECT_EQ(p->explain("Privacy_ListenEvent").find("Wayland") != std::string::npos, !c.input)
        << p->explain("Privacy_ListenEvent");
  }
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
}

// X11 has no place to grant these: the item says what is missing and what to do instead.
TEST(Probes, ExplainWhatIsMissing) {
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  {
    testx::XSession x({"-extension", "XTEST"});
    ASSERT_TRUE(x.ok());
    auto p = platform::make_permissions();
    std::string paste = p->explain("Privacy_Accessibility");
    EXPECT_NE(paste.find("XTEST"), std::string::npos) << paste;
    EXPECT_NE(paste.find("does not offer"), std::string::npos) << paste;
    EXPECT_NE(p->explain("Privacy_ListenEvent").find("works"), std::string::npos);
    // The microphone has its pane.
    EXPECT_EQ(p->explain("Privacy_Microphone"), "");
    EXPECT_EQ(p->explain("Privacy_Microphone; touch x"), "");
  }
  testx::XSession x;
  ASSERT_TRUE(x.ok());
  auto p = platform::make_permissions();
  EXPECT_NE(p->explain("Privacy_Accessibility").find("works"), std::string::npos);
  setenv("DISPLAY", ":9999", 1);
  EXPECT_NE(p->explain("Privacy_Accessibility").find("cannot reach"), std::string::npos);
}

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
