// Read-aloud against a speech endpoint on loopback, with the clipboard, the key poster, the sounds
// and the player faked: what is copied, sent, played, stopped, logged and left behind.
#include "core/tts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/insert.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/worker.h"
#include "fakes/fake_audio_player.h"
#include "fakes/fake_key_poster.h"
#include "fakes/fake_pasteboard.h"
#include "fakes/fake_sounds.h"
#include "fakes/recording_server.h"
#include "fakes/wait.h"

namespace {

using namespace dictate_rt;
namespace fs = std::filesystem;

const std::string kAudio = std::string("ID3\x04\0\0", 6) + "fake mp3 frames";

class TtsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tts_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    _set_tts_tmpdir(dir);
    set_config_path(dir / "config");
    load_config();

    pb = std::make_shared<fakes::FakePasteboard>(std::string("alt"));
    kp = std::make_shared<fakes::FakeKeyPoster>();
    sounds = std::make_shared<fakes::FakeSounds>();
    player = std::make_shared<fakes::FakeAudioPlayer>();
    set_pasteboard(pb);
    set_key_poster(kp);
    set_sounds(sounds);
    set_audio_player(player);
    set_sleeper([this](double s) {
      std::lock_guard g(waits_mu);
      waits.push_back(s);
    });
    server.reply(200, kAudio, "audio/mpeg");
    TTS_URL.set(server.origin() + "/api_talvona_tts.php");
    APP_SECRET.set("geheim");
    TTS_VOICE.set("");
    log_capture_start();
  }
  void TearDown() override {
    EXPECT_TRUE(_tts_wait_idle());
    player->end_all();  // nothing of one test plays on into the next
    set_sleeper({});
    set_config_path({});
    fs::remove_all(dir);
  }

  // The user selects `text`: the next Command-C puts it on the clipboard.
  void select(std::optional<std::string> text) {
    kp->set_on_post([this, text](int keycode, bool command) {
      if (keycode == KC_C && command && text) pb->put(*text);
    });
  }
  // toggle_read, and wait for its read to end.
  void read() {
    toggle_read();
    ASSERT_TRUE(_tts_wait_idle());
  }
  std::vector<std::string> logged_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log_captured())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::string sent_text(std::size_t i) {
    return nlohmann::json::parse(server.requests().at(i).body).at("text");
  }
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "config") out.push_back(e.path());
    return out;
  }

  fs::path dir;
  fakes::RecordingServer server;
  std::shared_ptr<fakes::FakePasteboard> pb;
  std::shared_ptr<fakes::FakeKeyPoster> kp;
  std::shared_ptr<fakes::FakeSounds> sounds;
  std::shared_ptr<fakes::FakeAudioPlayer> player;
  std::mutex waits_mu;
  std::vector<double> waits;
};

TEST(DetectLang, GuessesByCommonWordsAndTypicalCharacters) {
  struct Case {
    const char* text;
    std::optional<std::string> lang;
  };
  const std::vector<Case> cases = {
      {"Der Hund ist nicht hier", "de"},  // three common words
      {"Das ist nicht the end", "de"},    // three points against one
      {"que", "fr"},                      // fr and es tie at 1: fr comes first
      {"un", "it"},                       // it and es tie at 1
      {"to", "en"},                       // en and pl tie at 1
      {"ó", "es"},                        // es and pl tie at 2
      {"Straße", "de"},                   // by its ß
      {"the the the", "en"},
      {"THE CAT", "en"},                       // lower-cased first
      {"DIE STRASSE ÜBER", "de"},              // upper-case umlaut lower-cased to ü
      {"the\u00a0cat\u2003and\tdog\n", "en"},  // any Unicode white space separates words
      {"the, cat", std::nullopt},              // punctuation attached: no whole word
      {"Hello, world", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_detect_lang(c.text), c.lang);
  }
}

TEST(DetectLang, RepeatedWordCountsOnceAndCharactersOncePerLanguage) {
  // "the the the" scores en 1: with one French word (1 point) the tie goes to en, which comes first;
  // with two French words fr wins, which it would not if every "the" counted.
  EXPECT_EQ(_detect_lang("the the the que"), "en");
  EXPECT_EQ(_detect_lang("the the the que les"), "fr");
  // Many German characters still add 2 once: two Polish words (2) tie, and de comes first; a third wins.
  EXPECT_EQ(_detect_lang("äöüß jest nie"), "de");
  EXPECT_EQ(_detect_lang("äöüß jest nie tak"), "pl");
}

TEST_F(TtsTest, ReadsTheSelectionAndPutsTheClipboardBack) {
  select("Der Hund ist nicht hier");
  read();

  auto presses = kp->presses();
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0].keycode, KC_C);
  EXPECT_TRUE(presses[0].command);
  EXPECT_EQ(waits, std::vector<double>{0.15});
  EXPECT_EQ(pb->content(), std::optional<std::string>("alt"));

  ASSERT_EQ(server.count(), 1u);
  auto req = server.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api_talvona_tts.php");
  EXPECT_EQ(req.query, "lang=de");
  EXPECT_EQ(req.header("X-Morva-Secret"), "geheim");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"text", "Der Hund ist nicht hier"}}));

  auto played = player->played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].content, kAudio);
  EXPECT_FALSE(played[0].own_session);
  EXPECT_EQ(played[0].file.parent_path(), dir);
  const std::string name = played[0].file.filename().string();
  EXPECT_EQ(name.rfind("morva_tts_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".mp3");
  EXPECT_GT(name.size(), std::string("morva_tts_.mp3").size());

  EXPECT_EQ(logged_with("INFO tts:"),
            (std::vector<std::string>{"INFO tts: lang=de", "INFO tts: spreche 23 Zeichen"}));
  EXPECT_TRUE(sounds->played().empty());

  // The file stays while the player reads it and goes once it has ended.
  EXPECT_TRUE(fs::exists(played[0].file));
  played[0].playback->end();
  EXPECT_FALSE(fs::exists(played[0].file));
  EXPECT_TRUE(files().empty());
}

TEST_F(TtsTest, QueryIsTheFixedVoiceOrTheGuessedLanguageOrNothing) {
  struct Case {
    const char* name;
    std::string voice;
    std::string selection;
    std::string query;
    std::vector<std::string> lang_log;
  };
  const std::vector<Case> cases = {
      {"voice set: no guess",
       "talvonaVoiceFrLouise",
       "Der Hund ist nicht hier",
       "voice=talvonaVoiceFrLouise",
       {}},
      {"guessed language", "", "Ciao, questo non è vero", "lang=it", {"INFO tts: lang=it"}},
      {"no sign: no query", "", "Hello, world", "", {"INFO tts: lang=default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture_start();
    TTS_VOICE.set(c.voice);
    select(c.selection);
    std::size_t before = server.count();
    read();
    ASSERT_EQ(server.count(), before + 1);
    EXPECT_EQ(server.last().query, c.query);
    EXPECT_EQ(server.last().target, "/api_talvona_tts.php" + (c.query.empty() ? "" : "?" + c.query));
    EXPECT_EQ(logged_with("INFO tts: lang="), c.lang_log);
    player->end_all();
  }
}

TEST_F(TtsTest, SendsTheFirst5000CharactersButCountsTheWholeSelection) {
  std::string sel;
  for (int i = 0; i < 5003; ++i) sel += (i % 2 ? "ä" : "€");  // two- and three-byte characters
  select(sel);
  read();
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += (i % 2 ? "ä" : "€");
  EXPECT_EQ(sent_text(0), expected);
  EXPECT_EQ(logged_with("INFO tts: spreche"), std::vector<std::string>{"INFO tts: spreche 5003 Zeichen"});
}

TEST_F(TtsTest, NoSelectionPlaysFunkAndSendsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> clipboard_before;
    std::optional<std::string> copied;  // what Command-C puts on the clipboard
    std::optional<std::string> clipboard_after;
  };
  const std::vector<Case> cases = {
      {"nothing copied", "alt", std::nullopt, "alt"},
      {"selection equals the clipboard", "alt", "alt", "alt"},
      {"blank selection", "alt", " \n\t ", "alt"},
      {"no text before, nothing copied", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture_start();
    sounds->clear();
    pb->put(c.clipboard_before);
    select(c.copied);
    read();
    EXPECT_EQ(sounds->played(), std::vector<std::string>{"Funk"});
    EXPECT_EQ(log_captured(), std::vector<std::string>{"INFO tts: keine Auswahl"});
    EXPECT_EQ(pb->content(), c.clipboard_after);
  }
  EXPECT_EQ(server.count(), 0u);
  EXPECT_TRUE(player->played().empty());
}

TEST_F(TtsTest, WithoutTextOnTheClipboardBeforeTheSelectionStaysOnIt) {
  pb->put(std::nullopt);
  select("the cat");
  read();
  EXPECT_EQ(pb->content(), std::optional<std::string>("the cat"));
  EXPECT_EQ(server.count(), 1u);
}

TEST_F(TtsTest, WithoutAnEndpointEveryRequestFailsAsAnInvalidAddress) {
  TTS_URL.set("");
  select("Der Hund ist nicht hier");
  toggle_read();
  speak("Hallo Welt");
  preview_voice("talvonaVoiceDeLeonie");
  ASSERT_TRUE(_tts_wait_idle());

  for (const char* prefix : {"WARNING tts request failed: InvalidURL: ", "WARNING speak failed: InvalidURL: ",
                             "WARNING preview failed: InvalidURL: "}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(logged_with(prefix).size(), 1u);
  }
  EXPECT_EQ(logged_with("WARNING").size(), 3u);
  EXPECT_EQ(sounds->played(), std::vector<std::string>{"Basso"});  // only the selection read sounds
  EXPECT_TRUE(player->played().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(TtsTest, RefusedReadLogsStatusAndBodyHeadAndPlaysBasso) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"error with a long body", 503, std::string(100, 'x') + std::string(100, 'y'),
       "WARNING tts http 503: " + std::string(100, 'x') + std::string(60, 'y')},
      {"success without audio", 200, "", "WARNING tts http 200: "},
      {"body that is not text", 500,
       "\xff\xfe"
       "bad",
       "WARNING tts http 500: \uFFFD\uFFFDbad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture_start();
    sounds->clear();
    server.reply(c.status, c.body, "text/plain");
    select("the cat");
    read();
    EXPECT_EQ(logged_with("WARNING"), std::vector<std::string>{c.line});
    EXPECT_EQ(sounds->played(), std::vector<std::string>{"Basso"});
  }
  EXPECT_TRUE(player->played().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(TtsTest, ToggleWhilePlayingStopsWithoutANewRead) {
  select("the cat");
  read();
  auto played = player->played();
  ASSERT_EQ(played.size(), 1u);

  log_capture_start();
  read();
  EXPECT_EQ(played[0].playback->stops(), 1);
  EXPECT_EQ(log_captured(), std::vector<std::string>{"INFO tts: gestoppt"});
  EXPECT_EQ(server.count(), 1u);
  EXPECT_EQ(kp->presses().size(), 1u);
  EXPECT_FALSE(fs::exists(played[0].file));

  // Stopped, the next toggle reads again; and after a playback ended by itself too.
  read();
  EXPECT_EQ(server.count(), 2u);
  player->played().at(1).playback->end();
  read();
  EXPECT_EQ(server.count(), 3u);
  EXPECT_EQ(player->played().size(), 3u);
}

TEST_F(TtsTest, PlayerThatCannotStartEndsTheReadQuietlyAndLeavesNoFile) {
  player->set_fail(true);
  select("the cat");
  read();
  EXPECT_EQ(server.count(), 1u);
  EXPECT_TRUE(logged_with("INFO tts: spreche").empty());
  EXPECT_TRUE(logged_with("WARNING").empty());
  EXPECT_TRUE(sounds->played().empty());
  EXPECT_TRUE(files().empty());
}

TEST_F(TtsTest, SpeakStopsOnlyItsOwnEarlierSpeech) {
  speak("  \n\t ");  // blank: nothing
  ASSERT_TRUE(_tts_wait_idle());
  EXPECT_EQ(server.count(), 0u);

  select("Der Hund ist nicht hier");
  read();  // a selection read, which speak leaves alone
  speak("  the first text  ");
  ASSERT_TRUE(_tts_wait_idle());
  speak("le deuxième que");
  ASSERT_TRUE(_tts_wait_idle());

  auto played = player->played();
  ASSERT_EQ(played.size(), 3u);
  EXPECT_EQ(sent_text(1), "the first text");
  EXPECT_EQ(server.requests().at(1).query, "lang=en");
  EXPECT_EQ(server.requests().at(2).query, "lang=fr");
  for (int i : {1, 2}) {
    EXPECT_TRUE(played[i].own_session);
    EXPECT_EQ(played[i].file.filename().string().rfind("morva_claude_", 0), 0u);
  }
  EXPECT_EQ(played[0].playback->stops(), 0);
  EXPECT_TRUE(played[0].playback->running());
  EXPECT_EQ(played[1].playback->stops(), 1);
  EXPECT_FALSE(fs::exists(played[1].file));
  EXPECT_TRUE(played[2].playback->running());
  EXPECT_TRUE(logged_with("INFO tts: lang=").size() == 1u);  // speak writes no language line

  // speak's player is the current one: the next toggle stops it.
  log_capture_start();
  read();
  EXPECT_EQ(played[2].playback->stops(), 1);
  EXPECT_EQ(log_captured(), std::vector<std::string>{"INFO tts: gestoppt"});
}

TEST_F(TtsTest, SpeakRefusedLogsTheStatus) {
  server.reply(401, "nope", "text/plain");
  speak("Hallo");
  ASSERT_TRUE(_tts_wait_idle());
  EXPECT_EQ(log_captured(), std::vector<std::string>{"WARNING speak http 401"});
  EXPECT_TRUE(sounds->played().empty());
}

TEST_F(TtsTest, PreviewSendsTheVoiceSampleAndIsNeverTheCurrentRead) {
  struct Case {
    std::string voice;
    std::string sample;
  };
  std::vector<Case> cases;
  for (const auto& [id, sample] : _VOICE_SAMPLES()) cases.push_back({id, sample});
  cases.push_back({"unknownVoice12345678", "Hallo, so klingt diese Stimme."});
  ASSERT_EQ(VOICES().size(), 6u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].voice);
    preview_voice(cases[i].voice);
    ASSERT_TRUE(_tts_wait_idle());
    EXPECT_EQ(server.requests().at(i).query, "voice=" + cases[i].voice);
    EXPECT_EQ(sent_text(i), cases[i].sample);
    auto p = player->played().at(i);
    EXPECT_EQ(p.file.filename().string().rfind("morva_prev_", 0), 0u);
    EXPECT_FALSE(p.own_session);
  }
  // A preview is not stopped by toggle_read: the toggle starts a read.
  select("the cat");
  read();
  EXPECT_EQ(server.count(), cases.size() + 1);
  for (auto& p : player->played()) EXPECT_EQ(p.playback->stops(), 0);

  // A refused preview leaves no trace.
  log_capture_start();
  server.reply(404, "no such voice", "text/plain");
  preview_voice("talvonaVoiceDeLeonie");
  ASSERT_TRUE(_tts_wait_idle());
  EXPECT_TRUE(log_captured().empty());
  EXPECT_TRUE(sounds->played().empty());
}

TEST_F(TtsTest, VoicesAreSixDistinctIdentifiersOfTwentyLettersAndDigits) {
  std::set<std::string> ids;
  for (const auto& v : VOICES()) {
    EXPECT_EQ(v.id.size(), 20u);
    EXPECT_TRUE(std::all_of(v.id.begin(), v.id.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    ids.insert(v.id);
  }
  EXPECT_EQ(ids.size(), 6u);
}

TEST_F(TtsTest, SetVoiceTrimsAndPersists) {
  set_voice("  talvonaVoiceItGiulia \n");
  EXPECT_EQ(TTS_VOICE.get(), "talvonaVoiceItGiulia");
  std::ifstream in(dir / "config");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "TTS_VOICE=talvonaVoiceItGiulia\n");

  set_voice("   ");  // back to the voice by language
  EXPECT_EQ(TTS_VOICE.get(), "");
  load_config();
  EXPECT_EQ(TTS_VOICE.get(), "");

  // A file that cannot be written leaves the new voice in force.
  set_config_path(dir / "config" / "not-a-folder" / "config");
  set_voice("anyVoiceAtAll");
  EXPECT_EQ(TTS_VOICE.get(), "anyVoiceAtAll");
}

// ---- the read key ---------------------------------------------------------------------------

class ReadKeyTest : public TtsTest {
 protected:
  void configure(const std::string& lines) {
    std::ofstream(dir / "config") << lines;
    load_config();
    TTS_URL.set(server.origin() + "/api_talvona_tts.php");
  }
};

TEST_F(ReadKeyTest, OnlyAKnownKeyOtherThanTheHotKeyReads) {
  using platform::Key;
  struct Case {
    const char* name;
    std::string config;
    bool endpoint;
    std::optional<Key> key;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"default", "", true, Key::cmd_r, {}},
      {"function key", "READ_KEY=f8\n", true, Key::f8, {}},
      {"empty", "READ_KEY=\n", true, std::nullopt, {}},
      {"unknown",
       "READ_KEY=caps\n",
       true,
       std::nullopt,
       {"INFO read key: READ_KEY=caps is not a known key name, read-aloud has no key"}},
      {"the hot key",
       "READ_KEY=f9\nPTT_KEY=f9\n",
       true,
       std::nullopt,
       {"INFO read key: READ_KEY=f9 is the push-to-talk key, read-aloud has no key"}},
      {"no endpoint",
       "READ_KEY=f8\n",
       false,
       std::nullopt,
       {"INFO read key: READ_KEY=f8 ignored, no speech endpoint (TTS_URL) is set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.config);
    if (!c.endpoint) TTS_URL.set("");
    log_capture_start();
    read_key_setup();
    EXPECT_EQ(read_key(), c.key);
    EXPECT_EQ(log_captured(), c.log);
  }
}

TEST_F(ReadKeyTest, PressReadsRepeatDoesNothingNextPressStops) {
  using platform::Key;
  configure("READ_KEY=f8\n");
  read_key_setup();
  select("the cat");

  read_key_press(Key::alt_r);  // the hot key is not the read key
  read_key_press(Key::other);
  ASSERT_TRUE(_tts_wait_idle());
  EXPECT_EQ(server.count(), 0u);

  read_key_press(Key::f8);
  read_key_press(Key::f8);  // key repeat while held
  read_key_press(Key::f8);
  ASSERT_TRUE(_tts_wait_idle());
  EXPECT_EQ(server.count(), 1u);
  ASSERT_EQ(player->played().size(), 1u);

  read_key_release(Key::f8);
  log_capture_start();
  read_key_press(Key::f8);
  ASSERT_TRUE(_tts_wait_idle());
  EXPECT_EQ(player->played()[0].playback->stops(), 1);
  EXPECT_EQ(log_captured(), std::vector<std::string>{"INFO tts: gestoppt"});
  EXPECT_EQ(server.count(), 1u);
}

TEST_F(ReadKeyTest, TheReadsOwnCommandCDoesNotStartAnotherRead) {
  using platform::Key;
  // On Linux the copy presses Control: with that as the read key, the listener sees it mid-read.
  configure("READ_KEY=ctrl_l\n");
  read_key_setup();
  kp->set_on_post([this](int, bool) {
    pb->put("the cat");
    read_key_release(Key::ctrl_l);  // the user lets go of the key before the copy
    read_key_press(Key::ctrl_l);    // the program's own Control of Control-C
    read_key_release(Key::ctrl_l);
  });
  read_key_press(Key::ctrl_l);
  ASSERT_TRUE(_tts_wait_idle());
  EXPECT_EQ(server.count(), 1u);
  EXPECT_EQ(kp->presses().size(), 1u);
}

}  // namespace
