// The interface texts: which interface language a dictation language gives, the exact characters of
// the texts, and the fall-backs of the lookup.
#include "app/texts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/settings.h"

namespace dictate_app {
namespace {

const std::vector<std::string> kLanguages = {"de", "en", "pl", "fr", "it", "es"};
const std::vector<std::string> kSharedKeys = {"contact",
                                              "contact_new",
                                              "contact_title",
                                              "contact_prompt",
                                              "contact_send",
                                              "contact_close",
                                              "contact_sent",
                                              "contact_failed",
                                              "contact_empty",
                                              "you",
                                              "us",
                                              "up_to_date",
                                              "update_to",
                                              "update_title",
                                              "update_now",
                                              "update_failed"};

// Decodes UTF-8 so that texts can be compared code point by code point; an invalid sequence gives
// U+FFFD, which no expected text holds.
std::u32string code_points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : (b >> 5) == 0x6 ? 1 : (b >> 4) == 0xE ? 2 : (b >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || i + extra >= s.size()) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    out.push_back(ok ? cp : U'\uFFFD');
    i += ok ? extra + 1 : 1;
  }
  return out;
}

std::string text(const std::string& lang, const std::string& key) {
  return T.at(lang).at(key);
}

TEST(InterfaceLanguage, FollowsTheDictationCodeExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de", "de"},   {"en", "en"},     {"pl", "pl"}, {"fr", "fr"},  {"it", "it"},  {"es", "es"},
      {" fr ", "fr"}, {"\tde\n", "de"}, {"FR", "en"}, {"De", "en"},  {"", "en"},    {"   ", "en"},
      {"nl", "en"},   {"pt", "en"},     {"uk", "en"}, {"f r", "en"}, {"fra", "en"}, {"xx", "en"},
  };
  for (const auto& [code, ui] : cases) EXPECT_EQ(_ui_of(code), ui) << "code \"" << code << "\"";
}

TEST(InterfaceLanguage, LookupsFollowTheLiveSetting) {
  const std::string before = dictate_rt::LANGUAGE_CODE.get();
  dictate_rt::LANGUAGE_CODE.set("de");
  EXPECT_EQ(_ui(), "de");
  EXPECT_EQ(_tr("contact"), "Kontakt");
  EXPECT_EQ(_tr("contact_new"), "Kontakt · neue Antwort");
  dictate_rt::LANGUAGE_CODE.set("pl");
  EXPECT_EQ(_tr("quit"), "Zakończ");
  EXPECT_EQ(_tr("contact"), "Contact us");
  dictate_rt::LANGUAGE_CODE.set("nl");
  EXPECT_EQ(_tr("quit"), "Quit");
  EXPECT_EQ(_tr("contact"), "Contact us");
  dictate_rt::LANGUAGE_CODE.set(" fr ");
  EXPECT_EQ(_tr("lang"), "Langue");
  dictate_rt::LANGUAGE_CODE.set("");
  EXPECT_EQ(_tr("hint"), text("en", "hint"));
  EXPECT_EQ(_tr("no_such_key"), "no_such_key");
  dictate_rt::LANGUAGE_CODE.set(before);
}

TEST(TextTable, EveryLanguageHasEveryKey) {
  std::set<std::string> codes;
  for (const auto& [code, texts] : T) codes.insert(code);
  EXPECT_EQ(codes, std::set<std::string>(kLanguages.begin(), kLanguages.end()));
  for (const auto& lang : kLanguages) {
    EXPECT_EQ(T.at(lang).size(), T.at("en").size()) << lang;
    for (const auto& [key, english] : T.at("en")) {
      ASSERT_TRUE(T.at(lang).count(key)) << lang << " lacks " << key;
      EXPECT_FALSE(T.at(lang).at(key).empty()) << lang << " " << key;
    }
  }
  EXPECT_EQ(T.at("en").size(), 12u + kSharedKeys.size());
}

// The menu texts are each language's own; the contact and update texts are English everywhere but
// in German.
TEST(TextTable, ContactAndUpdateTextsAreGermanOrEnglish) {
  for (const auto& key : kSharedKeys) {
    for (const auto& lang : {"pl", "fr", "it", "es"})
      EXPECT_EQ(text(lang, key), text("en", key)) << lang << " " << key;
    if (key != "us") {
      EXPECT_NE(text("de", key), text("en", key)) << key;
    }
  }
  EXPECT_EQ(text("en", "contact_failed"), "Couldn't send your message — please try again.");
  EXPECT_EQ(text("de", "contact_failed"), "Nachricht konnte nicht gesendet werden — bitte erneut versuchen.");
  EXPECT_EQ(text("de", "contact_close"), "Schließen");
  EXPECT_EQ(text("de", "you"), "Sie");
  EXPECT_EQ(text("de", "us"), "Talvona");
  EXPECT_EQ(text("pl", "quit"), "Zakończ");
  EXPECT_EQ(text("es", "later"), "Más tarde");
}

// The characters that are easy to get wrong, spelt here by code point rather than as typed.
TEST(TextTable, TrickyCharactersByCodePoint) {
  struct Case {
    const char* lang;
    const char* key;
    std::u32string expected;
  };
  const std::vector<Case> cases = {
#ifdef __APPLE__
      {"de", "hint", U"Diktat: \u2325 rechts gedr\u00FCckt halten und sprechen"},
      {"en", "hint", U"Dictation: hold the right \u2325 key and speak"},
      {"pl", "hint", U"Dyktowanie: przytrzymaj prawy \u2325 i m\u00F3w"},
      {"fr", "hint", U"Dict\u00E9e : maintenez \u2325 droit et parlez"},
      {"it", "hint", U"Dettatura: tieni premuto \u2325 destro e parla"},
      {"es", "hint", U"Dictado: mant\u00E9n pulsado \u2325 derecho y habla"},
#else
      // PC keyboards have no key marked with the Option sign: the hint names Alt.
      {"de", "hint", U"Diktat: Alt rechts gedr\u00FCckt halten und sprechen"},
      {"en", "hint", U"Dictation: hold the right Alt key and speak"},
      {"pl", "hint", U"Dyktowanie: przytrzymaj prawy Alt i m\u00F3w"},
      {"fr", "hint", U"Dict\u00E9e : maintenez Alt droit et parlez"},
      {"it", "hint", U"Dettatura: tieni premuto Alt destro e parla"},
      {"es", "hint", U"Dictado: mant\u00E9n pulsado Alt derecho y habla"},
#endif
      {"de", "p_acc", U"Bedienungshilfen \u2013 Einf\u00FCgen"},
      {"de", "p_inp", U"Eingabe\u00FCberwachung \u2013 Taste"},
      {"en", "p_acc", U"Accessibility \u2013 paste"},
      {"en", "p_inp", U"Input Monitoring \u2013 key"},
      {"en", "p_mic", U"Microphone \u2013 open settings"},
      {"pl", "p_inp", U"Monitorowanie klawiatury"},
      {"fr", "p_mic", U"Microphone \u2013 ouvrir les r\u00E9glages"},
      {"it", "p_acc", U"Accessibilit\u00E0 \u2013 incolla"},
      {"es", "p_mic", U"Micr\u00F3fono \u2013 abrir ajustes"},
      {"de", "slow", U"Gerade ist viel los \u2013 einen Moment \u2026"},
      {"en", "slow", U"Hang on \u2014 we\u2019re a bit busy \u2026"},
      {"pl", "slow", U"Chwila \u2014 teraz du\u017Cy ruch \u2026"},
      {"fr", "slow", U"Un instant \u2014 c\u2019est un peu charg\u00E9 \u2026"},
      {"it", "slow", U"Un attimo \u2014 c\u2019\u00E8 un po\u2019 di traffico \u2026"},
      {"es", "slow", U"Un momento \u2014 hay mucho movimiento \u2026"},
      {"en", "auto_enter", U"Auto-Enter after dictation"},
      {"en", "clean", U"Auto-correct (clean sentences)"},
      {"en", "contact_new", U"Contact us \u00B7 new reply"},
      {"de", "contact_new", U"Kontakt \u00B7 neue Antwort"},
      {"en", "up_to_date", U"Talvona v{v} \u00B7 up to date"},
      {"de", "up_to_date", U"Talvona v{v} \u00B7 aktuell"},
      {"en", "contact_prompt", U"How can we help? Write below \u2014 we'll reply right here."},
      {"en", "contact_sent", U"Sent \u2014 we'll reply here. Check back in \u201CContact us\u201D."},
      {"de", "contact_sent",
       U"Gesendet \u2014 wir antworten hier. Schauen Sie unter \u201EKontakt\u201C wieder rein."},
      {"en", "contact_failed", U"Couldn't send your message \u2014 please try again."},
      {"en", "update_to", U"\u2B06\uFE0E Update to v{v}"},
      {"de", "update_to", U"\u2B06\uFE0E Update auf v{v}"},
      {"en", "update_failed", U"Couldn't update automatically \u2014 we opened the download for you."},
      {"de", "contact_close", U"Schlie\u00DFen"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_points(text(c.lang, c.key)), c.expected) << c.lang << " " << c.key;
}

// Dashes and blanks over the whole table: the en dash only where it belongs, no hyphen standing for a
// dash, no doubled or stray blanks.
TEST(TextTable, DashesAndBlanksThroughout) {
  for (const auto& [lang, texts] : T) {
    for (const auto& [key, t] : texts) {
      const auto cps = code_points(t);
      EXPECT_EQ(cps.find(U'\uFFFD'), std::u32string::npos) << lang << " " << key;
#ifndef __APPLE__
      EXPECT_EQ(cps.find(U'\u2325'), std::u32string::npos) << lang << " " << key;
#endif
      const bool en_dash_allowed = key.rfind("p_", 0) == 0 || (lang == "de" && key == "slow");
      EXPECT_EQ(cps.find(en_dash_allowed ? U'\u2014' : U'\u2013'), std::u32string::npos)
          << lang << " " << key;
      EXPECT_EQ(t.find(" - "), std::string::npos) << lang << " " << key;
      EXPECT_EQ(t.find("  "), std::string::npos) << lang << " " << key;
      EXPECT_TRUE(!t.empty() && t.front() != ' ' && t.back() != ' ') << lang << " " << key;
      // The dashes between words stand between blanks.
      for (std::size_t i = 0; i < cps.size(); ++i)
        if (cps[i] == U'\u2013' || cps[i] == U'\u2014') {
          EXPECT_TRUE(i > 0 && i + 1 < cps.size() && cps[i - 1] == U' ' && cps[i + 1] == U' ')
              << lang << " " << key;
        }
    }
    EXPECT_EQ(code_points(texts.at("slow")).substr(code_points(texts.at("slow")).size() - 2), U" \u2026")
        << lang;
  }
}

TEST(TextLookup, FallsBackToEnglishThenToTheKey) {
  EXPECT_EQ(_tr_in("de", "quit"), "Beenden");
  EXPECT_EQ(_tr_in("nl", "quit"), "Quit");
  EXPECT_EQ(_tr_in("", "contact"), "Contact us");
  EXPECT_EQ(_tr_in("de", "no_such_key"), "no_such_key");
  EXPECT_EQ(_tr_in("en", "Contact us"), "Contact us");
  EXPECT_EQ(_tr_in("fr", ""), "");
}

TEST(TextLookup, VersionPlaceholder) {
  EXPECT_EQ(_with_version(_tr_in("en", "update_to"), "1.0.6"), "⬆︎ Update to v1.0.6");
  EXPECT_EQ(_with_version(_tr_in("de", "up_to_date"), "1.0.5"), "Talvona v1.0.5 · aktuell");
  EXPECT_EQ(_with_version("{v}-{v}", "2"), "2-2");
  EXPECT_EQ(_with_version("Quit", "1.0.5"), "Quit");
  EXPECT_EQ(_with_version("{v", "1"), "{v");
}

// The retry item, in every interface language of its own, with the newest recording's length.
TEST(TextTable, RetryItemInEveryLanguage) {
  const std::vector<std::pair<std::string, std::u32string>> cases = {
      {"de", U"\u21BB Letztes Diktat erneut versuchen ({t})"},
      {"en", U"\u21BB Retry last dictation ({t})"},
      {"pl", U"\u21BB Pon\u00F3w ostatnie dyktowanie ({t})"},
      {"fr", U"\u21BB R\u00E9essayer la derni\u00E8re dict\u00E9e ({t})"},
      {"it", U"\u21BB Riprova l\u2019ultima dettatura ({t})"},
      {"es", U"\u21BB Reintentar el \u00FAltimo dictado ({t})"},
  };
  for (const auto& [lang, expected] : cases) EXPECT_EQ(code_points(text(lang, "retry")), expected) << lang;
  EXPECT_EQ(_with_length(_tr_in("en", "retry"), "0:12"), "↻ Retry last dictation (0:12)");
  EXPECT_EQ(_with_length(_tr_in("de", "retry"), "0:12"), "↻ Letztes Diktat erneut versuchen (0:12)");
  EXPECT_EQ(_with_length(_tr_in("nl", "retry"), "1:05"), "↻ Retry last dictation (1:05)");
  EXPECT_EQ(_with_length("{t}/{t}", "0:01"), "0:01/0:01");
  EXPECT_EQ(_with_length("{v}", "0:01"), "{v}");
}

}  // namespace
}  // namespace dictate_app
