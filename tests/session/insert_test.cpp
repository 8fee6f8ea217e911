// Pasting through the clipboard: what is set, pasted and put back, and what a failed paste leaves.
#include "core/insert.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "fakes/fake_key_poster.h"
#include "fakes/fake_pasteboard.h"

namespace {

using namespace dictate_rt;

class InsertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb = std::make_shared<fakes::FakePasteboard>();
    kp = std::make_shared<fakes::FakeKeyPoster>([p = pb] { return p->content(); });
    set_pasteboard(pb);
    set_key_poster(kp);
    set_sleeper([this](double s) { waits.push_back(s); });
    RESTORE_CLIPBOARD = true;
    log_capture_start();
  }
  void TearDown() override {
    set_sleeper({});
    RESTORE_CLIPBOARD = true;
  }

  std::shared_ptr<fakes::FakePasteboard> pb;
  std::shared_ptr<fakes::FakeKeyPoster> kp;
  std::vector<double> waits;
};

struct ClipCase {
  const char* name;
  std::optional<std::string> before;  // nothing: the clipboard held no text (an image, files)
  bool restore;
  std::optional<std::string> after;
  std::vector<std::string> sets;
  std::vector<double> waits;
  bool kept;  // the pasted text is to outlive the program: it stays the clipboard's content
};

TEST_F(InsertTest, PastesAndPutsBackWhatTheClipboardHeld) {
  const std::vector<ClipCase> cases = {
      {"text restored", "alt", true, "alt", {"Hallo", "alt"}, {0.08, 0.3}, false},
      {"empty string restored", "", true, "", {"Hallo", ""}, {0.08, 0.3}, false},
      {"no text: nothing restored", std::nullopt, true, "Hallo", {"Hallo"}, {0.08}, true},
      {"restore off", "alt", false, "Hallo", {"Hallo"}, {0.08}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pb->put(c.before);
    pb->clear_record();
    kp->clear_record();
    waits.clear();
    RESTORE_CLIPBOARD = c.restore;

    EXPECT_TRUE(inject_text("Hallo"));

    auto presses = kp->presses();
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].keycode, KC_V);
    EXPECT_TRUE(presses[0].command);
    EXPECT_EQ(presses[0].clipboard, std::optional<std::string>("Hallo"));  // what the paste took
    EXPECT_EQ(pb->content(), c.after);
    EXPECT_EQ(pb->sets(), c.sets);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(pb->gets(), c.restore ? 1 : 0);
    EXPECT_EQ(pb->keeps(), c.kept ? 1 : 0);
  }
}

TEST_F(InsertTest, UnicodeGoesThroughUnchanged) {
  const std::string text = "Grüße aus Köln 👋🏽 — 你好，世界 Ωμέγα";
  pb->put("vorher ✓");
  EXPECT_TRUE(inject_text(text));
  auto presses = kp->presses();
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].clipboard, std::optional<std::string>(text));
  EXPECT_EQ(pb->content(), std::optional<std::string>("vorher ✓"));
}

TEST_F(InsertTest, FailedKeyPostLeavesTheTextOnTheClipboard) {
  pb->put("alt");
  kp->set_fail(true);

  EXPECT_FALSE(inject_text("Diktat"));

  EXPECT_EQ(pb->content(), std::optional<std::string>("Diktat"));  // for a paste by hand
  EXPECT_EQ(pb->sets(), std::vector<std::string>{"Diktat"});
  EXPECT_EQ(pb->keeps(), 1) << "the text must outlive the program";
  EXPECT_EQ(waits, std::vector<double>{0.08});
  auto logs = log_captured();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "WARNING cg key failed: PermissionError: not trusted for Accessibility");
}

TEST_F(InsertTest, ClipboardWriteFailureReachesTheCallerBeforeAnyPaste) {
  pb->put("alt");
  pb->fail_next_sets(1);
  EXPECT_THROW(inject_text("Diktat"), ClipboardSetError);
  EXPECT_TRUE(kp->presses().empty());
  EXPECT_EQ(pb->content(), std::optional<std::string>("alt"));
}

TEST_F(InsertTest, KeyPressWithAndWithoutCommand) {
  EXPECT_TRUE(_cg_key(KC_RETURN));
  EXPECT_TRUE(_cg_key(KC_C, true));
  auto presses = kp->presses();
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].keycode, 36);
  EXPECT_FALSE(presses[0].command);
  EXPECT_EQ(presses[1].keycode, 8);
  EXPECT_TRUE(presses[1].command);
  EXPECT_TRUE(log_captured().empty());
}

}  // namespace
