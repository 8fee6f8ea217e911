// The clean-up guard as a table: a cleaned dictation passes, an answer or a translation in its place
// is rejected.
#include "core/clean_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace dictate_rt;

struct GuardCase {
  const char* name;
  const char* dictated;
  const char* cleaned;
  bool ok;
  int kept_percent;
};

TEST(CleanGuard, Table) {
  const std::vector<GuardCase> cases = {
      {"a cleaned sentence passes", "ich wollte nur sagen dass das meeting morgen um zehn beginnt",
       "Ich wollte nur sagen, dass das Meeting morgen um zehn beginnt.", true, 100},
      {"an unchanged text passes", "Hello world.", "Hello world.", true, 100},
      {"punctuation and capitals alone pass", "hallo wie gehts dir", "Hallo, wie geht's dir?", true, 100},
      {"filler-only removal passes",
       "ähm also ich denke äh wir sollten sozusagen halt morgen ähm anfangen ne",
       "Ich denke, wir sollten morgen anfangen.", true, 100},
      {"English fillers, you know included, pass",
       "um so like I think uh we should you know start the release today",
       "So I think we should start the release today.", true, 100},
      {"a repeated word smoothed out passes", "we we need to to ship the fix", "We need to ship the fix.",
       true, 75},
      {"an answer to a dictated question is rejected",
       "Kannst du mir sagen, wie das Wetter morgen in Hamburg wird?",
       "Morgen wird es in Hamburg bewölkt mit Temperaturen um 12 Grad und gelegentlichem Regen.", false, 36},
      {"an answer to an English question is rejected", "How many days does February have?",
       "February has 28 days, or 29 in a leap year.", false, 33},
      {"a dictated request carried out is rejected", "write a short mail to Anna about the meeting",
       "Dear Anna, I hope you are well. I wanted to remind you of our meeting tomorrow at ten. Best "
       "regards, Tom",
       false, 33},
      {"a translation is rejected", "Wie spät ist es jetzt in Berlin?", "What time is it now in Berlin?",
       false, 28},
      {"a translation into German is rejected", "I will be ten minutes late for the meeting",
       "Ich werde zehn Minuten zu spät zum Meeting kommen", false, 11},
      {"a cut to less than half is rejected",
       "first we build the parser then we write the tests and after that we ship the whole thing",
       "First we build the parser.", false, 27},
      {"cleaned text longer than one and a half times is rejected", "see you at noon",
       "See you at noon, and please do not forget the documents for the contract.", false, 100},
      {"only fillers dictated and nothing new passes", "äh ähm", "Äh.", true, 100},
      {"only fillers dictated and an invention is rejected", "ähm", "Hello, how can I help you today?", false,
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CleanCheck r = check_clean(c.dictated, c.cleaned);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.kept_percent, c.kept_percent);
  }
}

TEST(CleanGuard, LimitsAreSharp) {
  // 5 dictated words, 3 kept: exactly 60 % passes; 2 of 4 words is 50 % and does not.
  EXPECT_TRUE(check_clean("alpha beta gamma delta omega", "alpha beta gamma deltx omegx").ok);
  EXPECT_FALSE(check_clean("alpha beta gamma delta", "alpha beta gammx deltx").ok);
  // Length, with enough words kept: half passes, below half does not; one and a half times passes,
  // beyond does not.
  EXPECT_DOUBLE_EQ(check_clean("a b c dddd", "a b c").len_ratio, 0.5);
  EXPECT_TRUE(check_clean("a b c dddd", "a b c").ok);
  EXPECT_FALSE(check_clean("a b c ddddd", "a b c").ok);  // 5 of 11 characters
  EXPECT_EQ(check_clean("a b c ddddd", "a b c").kept_percent, 75);
  EXPECT_DOUBLE_EQ(check_clean("aaaaaaaa bbbbbbb", "aaaaaaaa bbbbbbb cccccc").len_ratio, 23.0 / 16.0);
  EXPECT_TRUE(check_clean("aaaaaaaa bbbbbbb", "aaaaaaaa bbbbbbb cccccc").ok);     // 1.44
  EXPECT_TRUE(check_clean("aaaaaaaa bbbbbbb", "aaaaaaaa bbbbbbb ccccccc").ok);    // 1.5
  EXPECT_FALSE(check_clean("aaaaaaaa bbbbbbb", "aaaaaaaa bbbbbbb cccccccc").ok);  // 1.5625
  EXPECT_TRUE(check_clean("aaaa bbbb cccc dddd eeee ffff", "aaaa bbbb cccc dddd eeee ffff").ok);
}

TEST(CleanGuard, WordsWithoutCasePunctuationAndFillers) {
  EXPECT_EQ(_guard_words("Ähm, ÜBER die Brücke — schön!"),
            (std::vector<std::string>{"über", "die", "brücke", "schön"}));
  EXPECT_EQ(_guard_words("Don’t stop, you know, it's «fine»..."),
            (std::vector<std::string>{"dont", "stop", "its", "fine"}));
  EXPECT_EQ(_guard_words("ZAŻÓŁĆ gęślą JAŹŃ"), (std::vector<std::string>{"zażółć", "gęślą", "jaźń"}));
  EXPECT_EQ(_guard_words("ΚΑΛΗΜΈΡΑ Привет ÇA"), (std::vector<std::string>{"καλημέρα", "привет", "ça"}));
  EXPECT_EQ(_guard_words("e-mail 3,5 Prozent"), (std::vector<std::string>{"e", "mail", "3", "5", "prozent"}));
  EXPECT_EQ(_guard_words("you know you"), (std::vector<std::string>{"you"}));
  EXPECT_TRUE(_guard_words(" ... !? ").empty());
  EXPECT_TRUE(_guard_words(std::string("\xff\xfe", 2)).empty());
}

}  // namespace
