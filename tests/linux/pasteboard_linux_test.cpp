// The clipboard against a real X server, through each helper the program may use.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/fake_tool.h"
#include "platform/error.h"
#include "platform/linux/desktop_linux.h"
#include "platform/pasteboard.h"
#include "platform/process.h"
#include "xvfb.h"

// clang-format off
// Xlib last: its macros (None, Bool, Status) clash with the test framework.
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
using platform::desktop::ClipboardTool;

[[maybe_unused]] xvfb::Server* const server = xvfb::install();

const std::string kUnicode =
    "Grüße aus Köln 👋🏽 — 日本語のテキスト, Привет, مرحبا\nzweite Zeile\t✓";

// What another program pastes: xclip run as a separate client.
std::optional<std::string> paste_elsewhere(const char* target = "UTF8_STRING") {
  platform::RunOptions o;
  o.timeout = 3000ms;
  auto r = platform::run({"xclip", "-selection", "clipboard", "-target", target, "-out"}, o);
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

class LinuxPasteboard : public ::testing::TestWithParam<ClipboardTool> {
 protected:
  // A roomy read bound: these cases are about content, and sanitizer builds on a busy machine are slow.
  std::unique_ptr<platform::Pasteboard> make() {
    return platform::desktop::make_linux_pasteboard(GetParam(), 5000ms);
  }
};

TEST_P(LinuxPasteboard, UnicodeTextRoundTripsAndOtherProgramsPasteIt) {
  auto pb = make();
  pb->set(kUnicode);
  EXPECT_EQ(pb->get(), kUnicode);
  EXPECT_EQ(paste_elsewhere(), kUnicode);

  pb->set("second");
  EXPECT_EQ(pb->get(), "second");
  EXPECT_EQ(paste_elsewhere(), "second");
}

TEST_P(LinuxPasteboard, EmptyTextIsTextAndLargeTextArrivesWhole) {
  auto pb = make();
  pb->set("second");
  pb->set("");
  // xsel cannot own an empty selection and leaves the clipboard empty instead.
  if (GetParam() == ClipboardTool::xclip) {
    EXPECT_EQ(pb->get(), std::optional<std::string>(""));
  } else {
    EXPECT_NE(pb->get(), std::optional<std::string>("second"));
  }

  // Far beyond one X request: the owner sends it in pieces.
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += "Zeile " + std::to_string(i) + " äöü €\n";
  pb->set(big);
  // Read with a generous bound: xsel sends small pieces, slow under the sanitizers.
  auto got = platform::desktop::make_linux_pasteboard(GetParam(), 10000ms)->get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);
}

TEST_P(LinuxPasteboard, TextStaysOnTheClipboardAfterTheProgramLetsGo) {
  make()->set(kUnicode);
  EXPECT_EQ(make()->get(), kUnicode);
  EXPECT_EQ(paste_elsewhere(), kUnicode);
}

// The text of a paste is served from this process: other programs paste it, and it lasts only as
// long as the pasteboard unless kept, when the helper takes it over.
TEST_P(LinuxPasteboard, TextForAPasteIsServedHereAndKeptOnlyWhenAsked) {
  {
    auto pb = make();
    pb->set_for_paste(kUnicode);
    EXPECT_EQ(paste_elsewhere(), kUnicode);
    EXPECT_EQ(paste_elsewhere("text/plain;charset=utf-8"), kUnicode);
    auto targets = paste_elsewhere("TARGETS");
    ASSERT_TRUE(targets.has_value());
    EXPECT_NE(targets->find("UTF8_STRING"), std::string::npos) << *targets;
    EXPECT_EQ(pb->get(), kUnicode) << "read back through another connection";
  }
  EXPECT_EQ(paste_elsewhere(), std::nullopt) << "not kept: gone with the program";

  {
    auto pb = make();
    pb->set_for_paste("behalten");
    pb->keep();
  }
  EXPECT_EQ(paste_elsewhere(), "behalten") << "kept: a helper holds it now";
}

// What the user's clipboard gets back after the paste stays there: a later keep does not bring the
// pasted text back, also right after the restore, before our side has heard that it lost the selection.
TEST_P(LinuxPasteboard, KeepAfterAnotherOwnerChangesNothing) {
  auto pb = make();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    pb->set_for_paste("Diktat " + std::to_string(round));
    pb->set("vorher");
    pb->keep();
    EXPECT_EQ(paste_elsewhere(), "vorher");
  }
  // Another program takes the clipboard after the paste.
  pb->set_for_paste("Diktat");
  platform::RunOptions o;
  o.input = "fremd";
  o.timeout = 3000ms;
  platform::run({"xclip", "-selection", "clipboard", "-in"}, o);
  for (int i = 0; i < 100 && paste_elsewhere() != "fremd"; ++i) std::this_thread::sleep_for(10ms);
  pb->keep();
  EXPECT_EQ(paste_elsewhere(), "fremd");
}

// Beyond what one request carries, a paste's text goes through the helper and arrives whole.
TEST_P(LinuxPasteboard, LargeTextForAPasteArrivesWhole) {
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += "Satz " + std::to_string(i) + " äöü\n";
  auto pb = make();
  pb->set_for_paste(big);
  auto got = paste_elsewhere();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);
}

INSTANTIATE_TEST_SUITE_P(Helpers, LinuxPasteboard,
                         ::testing::Values(ClipboardTool::xclip, ClipboardTool::xsel), [](const auto& info) {
                           return info.param == ClipboardTool::xclip ? "xclip" : "xsel";
                         });

TEST(LinuxPasteboardRead, NothingWithoutOwnerOrWithoutText) {
  auto pb = platform::make_pasteboard();
  // A clipboard that nobody owns.
  {
    Display* d = XOpenDisplay(nullptr);
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), None, CurrentTime);
    XCloseDisplay(d);
  }
  EXPECT_EQ(pb->get(), std::nullopt);

  // An image and no text.
  platform::RunOptions o;
  o.input = std::string("\x89PNG\r\n\x1a\n", 8);
  o.timeout = 3000ms;
  platform::run({"bash", "-c", "xclip -selection clipboard -target image/png -in >/dev/null 2>&1"}, o);
  for (int i = 0; i < 100 && !paste_elsewhere("image/png"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(paste_elsewhere("image/png").has_value());
  EXPECT_EQ(pb->get(), std::nullopt);
}

TEST(LinuxPasteboardRead, OwnerThatNeverAnswersCostsOnlyTheTimeOut) {
  Display* d = XOpenDisplay(nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);  // owns it, and never reads its events
  auto pb = platform::desktop::make_linux_pasteboard(ClipboardTool::automatic, 300ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pb->get(), std::nullopt);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
  XCloseDisplay(d);
}

// A helper that ends without reading its input (it failed to start its work): the write into its
// pipe fails, which is an error to report, not a signal that ends the program.
TEST(LinuxPasteboardHelperGone, IsAnErrorAndTheProgramCarriesOn) {
  fakes::TempDir dir;
  fakes::write_tool(dir.path(), "xclip", "exit 1");
  fakes::EnvGuard path("PATH", fakes::path_with(dir.path(), true));
  auto pb = platform::desktop::make_linux_pasteboard(ClipboardTool::xclip, 1000ms);
  const std::string big(4 << 20, 'x');  // far more than a pipe holds
  for (int i = 0; i < 3; ++i) EXPECT_THROW(pb->set(big), platform::Error);
}

TEST(LinuxPasteboardNoDisplay, ReadGivesNothingAndWriteThrows) {
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  setenv("DISPLAY", ":4999", 1);
  auto pb = platform::make_pasteboard();
  EXPECT_EQ(pb->get(), std::nullopt);
  EXPECT_THROW(pb->set("x"), platform::Error);
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
