// The Wayland clipboard on a real headless sway: `wl-copy --foreground` owners that this process
// starts, knows and ends, never more than one of them running.
#include "platform/linux/wayland_clipboard.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/linux/desktop_linux.h"
#include "platform/process.h"
#include "sway.h"

namespace {

using std::chrono::milliseconds;

sway::Server* g_sway = nullptr;

// The processes named `name` whose parent is this process, zombies left out.
std::set<pid_t> children_named(const std::string& name) {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (stat.substr(open + 1, close - open - 1) == name && ppid == getpid() && state != 'Z')
      out.insert(std::stoi(stat.substr(0, open)));
  }
  return out;
}

bool gone(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::string paste() {
  platform::RunOptions o;
  o.timeout = milliseconds(2000);
  auto r = platform::run({"wl-paste", "--no-newline", "--type", "text"}, o);
  return r.exit_code == 0 ? r.out : "<no text>";
}

class WaylandClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_sway->running() || !platform::find_program("wl-copy"))
      GTEST_SKIP() << "needs sway and wl-clipboard (scripts/deps installs them)";
  }
};

TEST_F(WaylandClipboard, EachTextHasOneTrackedOwnerAndTheOneBeforeIsEnded) {
  auto pb =
      platform::desktop::make_linux_pasteboard(platform::desktop::ClipboardTool::wayland, milliseconds(1000));
  std::set<pid_t> seen;
  const std::vector<std::string> texts = {"eins", "zwei: Äpfel 🍎", std::string(200000, 'x') + "Ende", "",
                                          "drei"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    pb->set(text);
    EXPECT_EQ(pb->get(), text);
    auto owners = children_named("wl-copy");
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(seen.count(*owners.begin()), 0u) << "a new owner for each text";
    for (pid_t old : seen) EXPECT_TRUE(gone(old)) << old << " still runs, or was never waited for";
    seen.insert(*owners.begin());
  }
  // The last owner serves on (beyond the pasteboard, as under X11); the test ends it by its id.
  pb.reset();
  auto last = children_named("wl-copy");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(paste(), "drei");
  kill(*last.begin(), SIGTERM);
  for (int i = 0; i < 200 && children_named("wl-copy").size(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  waitpid(*last.begin(), nullptr, 0);
}

TEST_F(WaylandClipboard, AnOwnerReplacedByAnotherProgramIsWaitedForAndEndEndsTheOwner) {
  platform::desktop::WlCopyOwner owner;
  owner.set("ours", milliseconds(2000));
  const pid_t first = owner.owner();
  ASSERT_GT(first, 0);
  // Another program takes the clipboard: our owner loses the selection and ends by itself.
  ASSERT_EQ(std::system("wl-copy 'theirs' >/dev/null 2>&1"), 0);
  for (int i = 0; i < 200 && paste() != "theirs"; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(paste(), "theirs");
  owner.set("ours again", milliseconds(2000));
  EXPECT_TRUE(gone(first));
  EXPECT_EQ(paste(), "ours again");
  const pid_t second = owner.owner();
  owner.end();
  EXPECT_EQ(owner.owner(), 0);
  EXPECT_TRUE(gone(second));
  EXPECT_TRUE(children_named("wl-copy").empty());
  EXPECT_NE(paste(), "ours again");
}

TEST_F(WaylandClipboard, NoCompositorIsAnErrorAndLeavesNoProcess) {
  const std::string saved = std::getenv("WAYLAND_DISPLAY");
  setenv("WAYLAND_DISPLAY", "wayland-talvona-none", 1);
  platform::desktop::WlCopyOwner owner;
  EXPECT_THROW(owner.set("text", milliseconds(1500)), platform::Error);
  EXPECT_EQ(owner.owner(), 0);
  setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
  EXPECT_TRUE(children_named("wl-copy").empty());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_sway = new sway::Server();
  ::testing::AddGlobalTestEnvironment(g_sway);
  return RUN_ALL_TESTS();
}
