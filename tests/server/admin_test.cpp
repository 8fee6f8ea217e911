#include "server/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <functional>
#include <sstream>

#include "tests/server/storage_contract.h"

namespace storage_test {
namespace {

using backend::Storage;

const std::string ANSWERED = "0123456789abcdef0123456789abcdef";
const std::string WAITING = "fedcba9876543210fedcba9876543210";
const std::string SEEN_ONLY = "11111111111111111111111111111111";
const std::string UNKNOWN = "22222222222222222222222222222222";

struct Case {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out;  // pieces that appear in this order
  std::vector<std::string> err;
  std::function<void(Storage&)> after;  // checks of the storage afterwards
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

void expect_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t at = 0;
  for (const auto& p : pieces) {
    auto found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing (in order) \"" << p << "\" in:\n" << text;
    at = found + p.size();
  }
}

void no_release(Storage& s) {
  EXPECT_FALSE(s.release().has_value());
}

std::vector<std::string> release_args(std::vector<std::string> extra) {
  std::vector<std::string> args = {
      "release", "1.0.6",       "--zip", "https://dl.test/T-1.0.6.zip", "--dmg", "https://dl.test/T.dmg",
      "--notes", "Faster start"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class Admin : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override {
    storage_ = backend::open_sqlite(dir_.path() / "talvona.db");
    storage_->touch_device(ANSWERED, 5000);
    storage_->append_message(ANSWERED, "user", "hello", 1000);
    storage_->append_message(ANSWERED, "admin", "hi there", 2000);
    storage_->append_message(WAITING, "user", "\x1b[2J\x1b]0;owned\x07 wipe\nnext", 3000);
    storage_->touch_device(SEEN_ONLY, 4000);
  }
  ScratchDir dir_;
  std::unique_ptr<Storage> storage_;
};

TEST_P(Admin, Command) {
  const auto& c = GetParam();
  std::ostringstream out, err;
  EXPECT_EQ(backend::run_admin(c.args, *storage_, out, err), c.status) << "out:\n"
                                                                       << out.str() << "err:\n"
                                                                       << err.str();
  expect_in_order(out.str(), c.out);
  expect_in_order(err.str(), c.err);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << "a user's escape sequence reached the terminal";
  if (c.status == 2) {
    EXPECT_THAT(err.str(), testing::HasSubstr("usage:"));
  }
  if (c.after) c.after(*storage_);
}

const std::vector<Case> cases = {
    {"NoCommand", {}, 2, {}, {"usage:"}, {}},
    {"UnknownCommand", {"frobnicate"}, 2, {}, {"unknown command: frobnicate"}, {}},
    {"Threads",
     {"threads"},
     0,
     {WAITING + "  unanswered 1  messages 1  newest 1970-01-01T00:50:00+00:00  last seen never\n",
      ANSWERED + "  unanswered 0  messages 2  newest 1970-01-01T00:33:20+00:00  last seen "
                 "1970-01-01T01:23:20+00:00"},
     {},
     [](Storage& s) { EXPECT_EQ(s.unread_replies(ANSWERED), 1); }},
    {"ThreadsTakesNoArguments", {"threads", "x"}, 2, {}, {"threads takes no arguments"}, {}},
    {"ThreadOldestFirstWithoutMarkingRead",
     {"thread", ANSWERED},
     0,
     {"1970-01-01T00:16:40+00:00  user  hello\n", "1970-01-01T00:33:20+00:00  admin  hi there\n"},
     {},
     [](Storage& s) {
       EXPECT_EQ(s.unread_replies(ANSWERED), 1) << "the operator's reading marked a reply read";
     }},
    {"ThreadEscapesControlCharacters",
     {"thread", WAITING},
     0,
     {"user  \\x1b[2J\\x1b]0;owned\\x07 wipe\\nnext\n"},
     {},
     {}},
    {"ThreadOfADeviceWithoutMessages", {"thread", SEEN_ONLY}, 0, {"no messages"}, {}, {}},
    {"ThreadOfAnUnknownDevice", {"thread", UNKNOWN}, 1, {}, {"no device " + UNKNOWN + " is known"}, {}},
    {"ReplyAnswersAndStaysUnreadForTheDevice",
     {"reply", WAITING, "Fixed in 1.0.6, update from the menu."},
     0,
     {"reply added"},
     {},
     [](Storage& s) {
       auto t = s.thread(WAITING, false);
       ASSERT_EQ(t.size(), 2u);
       EXPECT_EQ(t[1].sender, "admin");
       EXPECT_EQ(t[1].body, "Fixed in 1.0.6, update from the menu.");
       EXPECT_NEAR(static_cast<double>(t[1].time), static_cast<double>(std::time(nullptr)), 60);
       EXPECT_EQ(s.unread_replies(WAITING), 1);
       EXPECT_EQ(s.threads().at(0).unread_user, 0) << "the reply answered the user";
     }},
    {"ReplyToADeviceKnownOnlyByItsStatusCalls",
     {"reply", SEEN_ONLY, "  Welcome  "},
     0,
     {},
     {},
     [](Storage& s) {
       auto t = s.thread(SEEN_ONLY, false);
       ASSERT_EQ(t.size(), 1u);
       EXPECT_EQ(t[0].body, "Welcome");
     }},
    {"ReplyWordsLeftUnquotedMakeOneReply",
     {"reply", ANSWERED, "Thanks", "for", "writing"},
     0,
     {},
     {},
     [](Storage& s) { EXPECT_EQ(s.thread(ANSWERED, false).back().body, "Thanks for writing"); }},
    {"ReplyToAnUnknownDevice",
     {"reply", UNKNOWN, "hello?"},
     1,
     {},
     {"no device " + UNKNOWN + " is known"},
     [](Storage& s) {
       EXPECT_FALSE(s.has_device(UNKNOWN));
       EXPECT_TRUE(s.thread(UNKNOWN, false).empty());
     }},
    {"ReplyToAnIdentityNotOf32LowerCaseHexDigits",
     {"reply", "0123456789ABCDEF0123456789ABCDEF", "x"},
     1,
     {},
     {"32 lower-case hexadecimal digits"},
     {}},
    {"ReplyToAShortIdentity", {"reply", "0123", "x"}, 1, {}, {"32 lower-case"}, {}},
    {"ReplyEmpty",
     {"reply", ANSWERED, " \n\t "},
     1,
     {},
     {"the reply is empty"},
     [](Storage& s) { EXPECT_EQ(s.thread(ANSWERED, false).size(), 2u); }},
    {"ReplyNotUtf8", {"reply", ANSWERED, "caf\xe9"}, 1, {}, {"not valid UTF-8"}, {}},
    {"ReplyWithoutText", {"reply", ANSWERED}, 2, {}, {"reply takes a DEVICE and a TEXT"}, {}},
    {"Release",
     release_args({}),
     0,
     {"release 1.0.6"},
     {},
     [](Storage& s) {
       auto r = s.release();
       ASSERT_TRUE(r);
       EXPECT_EQ(r->version, "1.0.6");
       EXPECT_EQ(r->zip, "https://dl.test/T-1.0.6.zip");
       EXPECT_EQ(r->dmg, "https://dl.test/T.dmg");
       EXPECT_EQ(r->notes, "Faster start");
       EXPECT_EQ(r->linux_url, "");
       EXPECT_EQ(r->sha256, "");
     }},
    {"ReleaseWithLinuxAndDigest",
     release_args(
         {"--linux", "http://dl.test/t.deb", "--sha256", std::string(32, 'A') + std::string(32, '0')}),
     0,
     {},
     {},
     [](Storage& s) {
       auto r = s.release();
       ASSERT_TRUE(r);
       EXPECT_EQ(r->linux_url, "http://dl.test/t.deb");
       EXPECT_EQ(r->sha256, std::string(32, 'a') + std::string(32, '0'));
     }},
    {"ReleaseVersionNotDottedNumbers",
     {"release", "1.0.6-beta", "--zip", "https://a/z", "--dmg", "https://a/d", "--notes", "n"},
     2,
     {},
     {"dotted numbers"},
     no_release},
    {"ReleaseZipNotHttp",
     {"release", "1.0.6", "--zip", "ftp://a/z", "--dmg", "https://a/d", "--notes", "n"},
     2,
     {},
     {"--zip must be an http"},
     no_release},
    {"ReleaseDmgScript",
     {"release", "1.0.6", "--zip", "https://a/z", "--dmg", "javascript:alert(1)", "--notes", "n"},
     2,
     {},
     {"--dmg must be"},
     no_release},
    {"ReleaseUrlWithSpace",
     release_args({"--linux", "https://a/b c"}),
     2,
     {},
     {"--linux must be"},
     no_release},
    {"ReleaseShortDigest",
     release_args({"--sha256", std::string(63, 'a')}),
     2,
     {},
     {"64 hexadecimal"},
     no_release},
    {"ReleaseMissingDmg",
     {"release", "1.0.6", "--zip", "https://a/z", "--notes", "n"},
     2,
     {},
     {"dmg"},
     no_release},
    {"ReleaseMissingVersion",
     {"release", "--zip", "https://a/z", "--dmg", "https://a/d", "--notes", "n"},
     2,
     {},
     {"version"},
     no_release},
    {"ReleaseTwoVersions", release_args({"1.0.7"}), 2, {}, {"release: "}, no_release},
    {"ReleaseUnknownOption", release_args({"--force"}), 2, {}, {"release: "}, no_release},
};

INSTANTIATE_TEST_SUITE_P(Table, Admin, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(TerminalSafe, EscapesWhatATerminalWouldObey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Grüße 👋 日本語 plain", "Grüße 👋 日本語 plain"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"a\\x1b", "a\\\\x1b"},  // a typed backslash cannot pass for an escape
      {"tab\tcr\rlf\n", "tab\\tcr\\rlf\\n"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // CSI as a C1 control
      {"abc\xe2\x80\xae"
       "fdp.exe",
       "abc\\u202efdp.exe"},  // right-to-left override
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
      {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(backend::terminal_safe(in), want) << in;
}

}  // namespace
}  // namespace storage_test
