#include <gtest/gtest.h>

#include <string>

#include "server/engines.h"

namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

void check(std::initializer_list<CleanCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(backend::offline_clean(c.in), c.out) << "input: \"" << c.in << "\"";
}

TEST(OfflineClean, HesitationsGoWithTheirOwnCommas) {
  check({
      {"So, äh, wir gehen", "So, wir gehen."},
      {"Äh, wir gehen nach Hause", "Wir gehen nach Hause."},
      {"wir gehen äh nach Hause", "Wir gehen nach Hause."},
      {"ÄHM wir gehen", "ÄHM wir gehen."},  // capitals only: an abbreviation, not a sound
      {"I think, uh, that works", "I think, that works."},
      {"Ähm, also das ist halt so", "Also das ist halt so."},
      {"uh I mean um, you know, like it is", "I mean um, you know, like it is."},
      {"Ummm, the plan. Uhm, it works.", "The plan. It works."},
      {"We went, aeh, home. Aehm, then slept", "We went, home. Then slept."},
      {"hmm, ähhm, ah okay", "Okay."},
      {"Das ist gut, äh.", "Das ist gut."},
      {"Is it good, uh?", "Is it good?"},
      {"Ziehst du dich um?", "Ziehst du dich um?"},
      {"Gut. Äh, wir gehen.", "Gut. Wir gehen."},
      {"Gut. äh wir gehen.", "Gut. wir gehen."},
      {"(äh) wir gehen", "Wir gehen."},
  });
}

TEST(OfflineClean, GermanUmIsAWordUnlessCommasSetItOff) {
  check({
      {"wir treffen uns um acht", "Wir treffen uns um acht."},
      {"Er zog sich um.", "Er zog sich um."},
      {"Er kam, um zu helfen", "Er kam, um zu helfen."},
      {"Um acht Uhr gehen wir", "Um acht Uhr gehen wir."},
      {"Um, I guess so", "I guess so."},
      {"I guess, um, so", "I guess, so."},
      {"well um… maybe", "Well maybe."},
  });
}

TEST(OfflineClean, WordSaidTwiceInARowCollapses) {
  check({
      {"the the cat sat", "The cat sat."},
      {"The the the cat", "The cat."},
      {"we go go.", "We go."},
      {"Ich ich weiß es nicht", "Ich weiß es nicht."},
      {"Über über Nacht", "Über Nacht."},
      {"yes, yes", "Yes, yes."},  // punctuation between: said on purpose
      {"I had had enough", "I had had enough."},
      {"Frauen, die die Zeitung lesen", "Frauen, die die Zeitung lesen."},
      {"the year 20 20", "The year 20 20."},
      {"the theme", "The theme."},
  });
}

TEST(OfflineClean, CapitalAtTheStartFullStopAtTheEnd) {
  check({
      {"", ""},
      {"   \n\t ", ""},
      {"äh", ""},
      {"Äh, ähm.", ""},
      {"hello world", "Hello world."},
      {"  hello world  ", "Hello world."},
      {"Is it?", "Is it?"},
      {"Wow!", "Wow!"},
      {"und dann…", "Und dann…"},
      {"a list:", "A list."},
      {"trailing comma,", "Trailing comma."},
      {"he said \"hi.\"", "He said \"hi.\""},
      {"he said \"hi\"", "He said \"hi\"."},
      {"über alles", "Über alles."},
      {"ärger", "Ärger."},
      {"élan vital", "Élan vital."},
      {"łódź", "Łódź."},
      {"привет мир", "Привет мир."},
      {"άλφα", "Άλφα."},
      {"iPhone ist da", "iPhone ist da."},
      {"„hallo“, sagte sie", "„Hallo“, sagte sie."},
      {"3 Äpfel", "3 Äpfel."},
      {"first line\nsecond line", "First line\nsecond line."},
  });
}

TEST(OfflineClean, FillerWordsThatAreAlsoWordsStay) {
  check({
      {"it is like, you know, sozusagen halt so, ne", "It is like, you know, sozusagen halt so, ne."},
      {"also gut", "Also gut."},
  });
}

TEST(OfflineClean, BrokenUtf8PassesThroughUnharmed) {
  const std::string in = "caf\xC3 \xFF\xFE ok";
  auto out = backend::offline_clean(in);
  EXPECT_EQ(out, "Caf\xC3 \xFF\xFE ok.");
}

}  // namespace
