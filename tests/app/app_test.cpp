// The menu-bar application on the fake facility: the menu, the language choice, the switches, the
// permission items, the support chat against a loopback service, the timers and the start order.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/autostart.h"
#include "app/main.h"
#include "app/permissions.h"
#include "app/talvona_app.h"
#include "core/controller.h"
#include "core/insert.h"
#include "core/log.h"
#include "core/recordings.h"
#include "core/settings.h"
#include "core/tts.h"
#include "core/worker.h"
#include "fakes/fake_audio_input.h"
#include "fakes/fake_audio_player.h"
#include "fakes/fake_key_listener.h"
#include "fakes/fake_key_poster.h"
#include "fakes/fake_pasteboard.h"
#include "fakes/fake_permissions.h"
#include "fakes/fake_sounds.h"
#include "fakes/fake_status_bar.h"
#include "fakes/recording_server.h"
#include "fakes/wait.h"
#include "platform/control_socket.h"
#include "service/status.h"

// The hint names the Option key by its sign on the Mac and as Alt on PC keyboards.
#ifdef __APPLE__
#define OPTION_KEY "⌥"
#else
#define OPTION_KEY "Alt"
#endif

namespace {

using fakes::FakeMenuItem;
using fakes::FakeStatusBar;
using nlohmann::json;

// The service back end on loopback: a support thread to hand out, the messages it received, and
// whether it takes them.
class Backend {
 public:
  Backend() {
    srv_.Get("/api_talvona_contact.php", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(m_);
      ++fetches;
      res.set_content(json{{"thread", thread}}.dump(), "application/json");
    });
    srv_.Post("/api_talvona_contact.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(m_);
      sent.push_back(json::parse(req.body).value("message", "?"));
      if (!accept) {
        res.status = 500;
        return;
      }
      thread.push_back({{"sender", "user"}, {"body", sent.back()}});
      res.set_content(json{{"thread", thread}}.dump(), "application/json");
    });
    srv_.Post("/api_talvona_status.php", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(m_);
      res.set_content(status.dump(), "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setenv("TALVONA_SERVICE_ORIGIN", ("http://127.0.0.1:" + std::to_string(port_)).c_str(), 1);
  }
  ~Backend() {
    srv_.stop();
    th_.join();
  }
  std::vector<std::string> messages() {
    std::lock_guard g(m_);
    return sent;
  }
  void set(std::function<void(Backend&)> f) {
    std::lock_guard g(m_);
    f(*this);
  }

  json thread = json::array();
  json status = json::object();
  bool accept = true;
  int fetches = 0;
  std::vector<std::string> sent;

 private:
  std::mutex m_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("talvona-app-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    setenv("HOME", dir.c_str(), 1);
    dictate_rt::set_config_path(dir / "config");
    dictate_rt::load_config();
    dictate_rt::set_recordings_dir(dir / "recordings");
    perms = std::make_shared<fakes::FakePermissions>();
    dictate_app::set_permissions(perms);
    backend.set([](Backend& b) { b.status = json::object(); });
    device::refresh_status();
  }
  void TearDown() override {
    app.reset();
    dictate_app::set_permissions(nullptr);
    dictate_rt::set_config_path({});
    dictate_rt::set_recordings_dir({});
    std::filesystem::remove_all(dir);
  }

  // Builds the application on the fake facility.
  void build(dictate_app::AppParts parts = {}) {
    parts.facility = [this](const std::string& title, bool quit_item) {
      auto f = std::make_unique<FakeStatusBar>(title, quit_item);
      bar = f.get();
      bar->fail_timers = fail_timers;
      return f;
    };
    app = std::make_unique<dictate_app::TalvonaApp>(std::move(parts));
  }

  FakeMenuItem* item(const platform::MenuEntry& e) { return static_cast<FakeMenuItem*>(e.get()); }
  FakeMenuItem* lang(const std::string& label) {
    for (auto& [it, code] : app->_lang_items)
      if (it->title() == label) return item(it);
    return nullptr;
  }
  std::vector<std::string> ticked_languages() {
    std::vector<std::string> out;
    for (auto& [it, code] : app->_lang_items)
      if (it->state()) out.push_back(it->title());
    return out;
  }
  std::vector<std::string> perm_titles() { return item(app->_perm_parent)->child_titles(); }
  std::string config_text() {
    std::ifstream in(dir / "config");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static inline Backend backend;
  std::filesystem::path dir;
  std::shared_ptr<fakes::FakePermissions> perms;
  bool fail_timers = false;
  FakeStatusBar* bar = nullptr;
  std::unique_ptr<dictate_app::TalvonaApp> app;
};

// ---- the menu ----------------------------------------------------------------------------------

TEST_F(AppTest, MenuHasThirteenEntriesFiveSeparatorsAndEndsWithUpdateAndQuit) {
  build();
  EXPECT_EQ(bar->title, "🎙");
  EXPECT_FALSE(bar->quit_item);
  ASSERT_EQ(bar->menu.size(), 13u);
  std::vector<std::string> titles;
  for (auto& e : bar->menu) titles.push_back(e ? e->title() : "---");
  EXPECT_EQ(titles, (std::vector<std::string>{"Dictation: hold the right " OPTION_KEY " key and speak", "---",
                                              "Language", "---", "Auto-correct (clean sentences)",
                                              "Auto-Enter after dictation", "---", "Permissions", "---",
                                              "Contact us", "---", "Talvona v1.0.5 · up to date", "Quit"}));
  EXPECT_EQ(bar->menu[11], app->_update);
  EXPECT_EQ(bar->menu[12], app->_quit);

  std::vector<std::string> labels;
  for (auto& [label, code] : dictate_app::LANGS) labels.push_back(label);
  EXPECT_EQ(item(app->_lang_parent)->child_titles(), labels);
  EXPECT_EQ(perm_titles().size(), 3u);
  // Only the items that do something have an action.
  EXPECT_FALSE(item(app->_hint)->has_action());
  EXPECT_FALSE(item(app->_lang_parent)->has_action());
  EXPECT_FALSE(item(app->_perm_parent)->has_action());
}

struct StoredLanguage {
  const char* code;
  std::vector<std::string> ticked;
  const char* hint;
};

class LanguageAtStart : public AppTest, public ::testing::WithParamInterface<StoredLanguage> {};

TEST_P(LanguageAtStart, TicksTheMatchingRowAndPicksTheInterfaceLanguage) {
  dictate_rt::LANGUAGE_CODE.set(GetParam().code);
  build();
  EXPECT_EQ(ticked_languages(), GetParam().ticked);
  EXPECT_EQ(app->_hint->title(), GetParam().hint);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, LanguageAtStart,
    ::testing::Values(
        StoredLanguage{"en", {"English"}, "Dictation: hold the right " OPTION_KEY " key and speak"},
        StoredLanguage{"", {"Auto-detect"}, "Dictation: hold the right " OPTION_KEY " key and speak"},
        StoredLanguage{"ja", {}, "Dictation: hold the right " OPTION_KEY " key and speak"},
        StoredLanguage{"de", {"German"}, "Diktat: " OPTION_KEY " rechts gedrückt halten und sprechen"},
        StoredLanguage{"pl", {"Polish"}, "Dyktowanie: przytrzymaj prawy " OPTION_KEY " i mów"}));

TEST_F(AppTest, ChoosingGermanTicksOnlyGermanStoresItAndTurnsEveryTitleGerman) {
  perms->acc = true;
  perms->inp = false;
  backend.set([](Backend& b) { b.status = {{"contact_unread", 1}}; });
  device::refresh_status();
  build();
  lang("German")->click();

  EXPECT_EQ(ticked_languages(), std::vector<std::string>{"German"});
  EXPECT_EQ(dictate_rt::LANGUAGE_CODE.get(), "de");
  EXPECT_NE(config_text().find("LANGUAGE_CODE=de"), std::string::npos) << config_text();
  std::vector<std::string> titles;
  for (auto& e : bar->menu)
    if (e) titles.push_back(e->title());
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Diktat: " OPTION_KEY " rechts gedrückt halten und sprechen", "Sprache",
                                      "Autokorrektur (saubere Sätze)", "Auto-Enter nach Diktat", "Freigaben",
                                      "Kontakt · neue Antwort", "Talvona v1.0.5 · aktuell", "Beenden"}));
  EXPECT_EQ(perm_titles(),
            (std::vector<std::string>{"✅  Bedienungshilfen – Einfügen", "❌  Eingabeüberwachung – Taste",
                                      "🎤  Mikrofon – Einstellung öffnen"}));
  // The labels of the language rows stay English.
  EXPECT_EQ(lang("German")->title(), "German");

  lang("Dutch")->click();
  EXPECT_EQ(ticked_languages(), std::vector<std::string>{"Dutch"});
  EXPECT_EQ(dictate_rt::LANGUAGE_CODE.get(), "nl");
  EXPECT_EQ(app->_hint->title(), "Dictation: hold the right " OPTION_KEY " key and speak");
  EXPECT_EQ(app->_contact->title(), "Contact us · new reply");
  EXPECT_EQ(app->_quit->title(), "Quit");

  lang("Auto-detect")->click();
  EXPECT_EQ(ticked_languages(), std::vector<std::string>{"Auto-detect"});
  EXPECT_EQ(dictate_rt::LANGUAGE_CODE.get(), "");
}

TEST_F(AppTest, ChoosingByTitleNotByIdentity) {
  build();
  // An item that is not in the submenu but carries a row's title chooses that row.
  FakeMenuItem stranger("French", {});
  app->_pick_lang(stranger);
  EXPECT_EQ(ticked_languages(), std::vector<std::string>{"French"});
  EXPECT_EQ(dictate_rt::LANGUAGE_CODE.get(), "fr");
  EXPECT_EQ(app->_lang_parent->title(), "Langue");
}

// ---- switches ----------------------------------------------------------------------------------

TEST_F(AppTest, SwitchesNegateTheLiveValueNotTheCheckMark) {
  build();
  auto* clean = item(app->_clean);
  auto* enter = item(app->_auto_enter);
  EXPECT_EQ(clean->state(), 0);
  clean->click();
  EXPECT_TRUE(dictate_rt::CLEAN_ON.load());
  EXPECT_EQ(clean->state(), 1);
  EXPECT_NE(config_text().find("CLEAN=1"), std::string::npos);

  // The live value is on while the item shows no mark: a click turns it off, the mark stays off.
  clean->set_state(0);
  clean->click();
  EXPECT_FALSE(dictate_rt::CLEAN_ON.load());
  EXPECT_EQ(clean->state(), 0);

  dictate_rt::AUTO_ENTER = true;
  enter->set_state(0);
  enter->click();
  EXPECT_FALSE(dictate_rt::AUTO_ENTER.load());
  EXPECT_EQ(enter->state(), 0);
  enter->click();
  EXPECT_TRUE(dictate_rt::AUTO_ENTER.load());
  EXPECT_EQ(enter->state(), 1);
  EXPECT_NE(config_text().find("AUTO_ENTER=1"), std::string::npos);
}

TEST_F(AppTest, SwitchesTickFromTheLiveValuesAtStart) {
  dictate_rt::CLEAN_ON = true;
  dictate_rt::AUTO_ENTER = false;
  build();
  EXPECT_EQ(app->_clean->state(), 1);
  EXPECT_EQ(app->_auto_enter->state(), 0);
}

// ---- permissions -------------------------------------------------------------------------------

TEST_F(AppTest, PermissionTitlesFollowTheProbesAtEveryRefresh) {
  perms->acc = true;
  perms->inp = false;
  build();
  EXPECT_EQ(perm_titles(), (std::vector<std::string>{"✅  Accessibility – paste", "❌  Input Monitoring – key",
                                                     "🎤  Microphone – open settings"}));
  perms->acc = false;
  perms->inp = std::nullopt;
  auto timers = bar->timers_every(2.0);
  ASSERT_EQ(timers.size(), 1u);
  timers[0]->fire();
  EXPECT_EQ(perm_titles(), (std::vector<std::string>{"❌  Accessibility – paste", "•  Input Monitoring – key",
                                                     "🎤  Microphone – open settings"}));
}

TEST_F(AppTest, PermissionItemsOpenTheirPanes) {
  build();
  for (std::size_t i = 0; i < 3; ++i) item(app->_perm_parent)->child(i)->click();
  EXPECT_EQ(perms->panes,
            (std::vector<std::string>{"Privacy_Accessibility", "Privacy_ListenEvent", "Privacy_Microphone"}));
  // Only the fixed anchors reach the system.
  dictate_app::_open_pane("Privacy_Microphone; rm -rf ~");
  EXPECT_EQ(perms->panes.size(), 3u);
}

// Where the system has no pane to open, a click says what is missing in an alert titled like the item.
TEST_F(AppTest, PermissionItemsWithoutAPaneExplainInAnAlert) {
  perms->advice["Privacy_Accessibility"] = "Pasting needs XTEST.";
  perms->advice["Privacy_ListenEvent"] = "No keys in a Wayland session.";
  build();
  for (std::size_t i = 0; i < 3; ++i) item(app->_perm_parent)->child(i)->click();
  ASSERT_EQ(bar->alerts.size(), 2u);
  EXPECT_EQ(bar->alerts[0].title, "Accessibility – paste");
  EXPECT_EQ(bar->alerts[0].message, "Pasting needs XTEST.");
  EXPECT_EQ(bar->alerts[0].other, "");
  EXPECT_EQ(bar->alerts[1].title, "Input Monitoring – key");
  EXPECT_EQ(bar->alerts[1].message, "No keys in a Wayland session.");
  EXPECT_GE(bar->activations, 2);
  // The microphone still opens its settings; the others open nothing besides the alert.
  EXPECT_EQ(perms->panes, (std::vector<std::string>{"Privacy_Microphone"}));
}

TEST_F(AppTest, TrustCheckTreatsAnUnreachableCheckAsTrusted) {
  perms->trusted = std::nullopt;
  EXPECT_TRUE(dictate_app::_accessibility_trusted(false));
  perms->trusted = false;
  EXPECT_FALSE(dictate_app::_accessibility_trusted(true));
  EXPECT_EQ(perms->trust_prompts, (std::vector<bool>{false, true}));
}

// ---- support chat ------------------------------------------------------------------------------

TEST_F(AppTest, ContactWindowShowsTheThreadUnderThePrompt) {
  backend.set([](Backend& b) {
    b.thread = json::array({{{"sender", "user"}, {"body", "  Does it work offline?\n"}},
                            {{"sender", "admin"}, {"body", "Not yet."}}});
  });
  build();
  bar->entry_answers.push_back({0, ""});
  item(app->_contact)->click();
  ASSERT_EQ(bar->entries_shown.size(), 1u);
  const auto& w = bar->entries_shown[0];
  EXPECT_EQ(w.title, "Contact Talvona");
  EXPECT_EQ(w.message,
            "How can we help? Write below — we'll reply right here.\n\n——————\n"
            "You: Does it work offline?\n\nTalvona: Not yet.");
  EXPECT_EQ(w.default_text, "");
  EXPECT_EQ(w.ok, "Send");
  EXPECT_EQ(w.cancel, "Close");
  EXPECT_EQ(w.width, 340);
  EXPECT_EQ(w.height, 90);
  EXPECT_GE(bar->activations, 1);
}

TEST_F(AppTest, ContactLabelsOnlyExactAdminAsUs) {
  backend.set([](Backend& b) {
    b.thread = json::array({{{"sender", "Admin"}, {"body", "a"}},
                            {{"sender", ""}, {"body", "b"}},
                            {{"body", "c"}},
                            {{"sender", "admin"}},
                            {{"sender", "admin"}, {"body", ""}}});
  });
  dictate_rt::LANGUAGE_CODE.set("de");
  build();
  bar->entry_answers.push_back({0, ""});
  item(app->_contact)->click();
  ASSERT_EQ(bar->entries_shown.size(), 1u);
  EXPECT_EQ(bar->entries_shown[0].message,
            "Wie können wir helfen? Schreiben Sie unten — wir antworten hier.\n\n——————\n"
            "Sie: a\n\nSie: b\n\nSie: c\n\nTalvona: \n\nTalvona: ");
  EXPECT_EQ(bar->entries_shown[0].ok, "Senden");
  EXPECT_EQ(bar->entries_shown[0].cancel, "Schließen");
}

TEST_F(AppTest, EmptyThreadShowsTheEmptyText) {
  backend.set([](Backend& b) { b.thread = json::array(); });
  build();
  bar->entry_answers.push_back({0, ""});
  item(app->_contact)->click();
  ASSERT_EQ(bar->entries_shown.size(), 1u);
  EXPECT_EQ(bar->entries_shown[0].message,
            "How can we help? Write below — we'll reply right here.\n\n——————\n"
            "No messages yet — ask us anything!");
}

TEST_F(AppTest, SendingSendsTheTrimmedTextAndConfirmsWithOK) {
  backend.set([](Backend& b) {
    b.thread = json::array();
    b.accept = true;
    b.sent.clear();
  });
  build();
  bar->entry_answers.push_back({1, "  \n Hello,\nthe hot key sticks.\n\n "});
  item(app->_contact)->click();
  EXPECT_EQ(backend.messages(), std::vector<std::string>{"Hello,\nthe hot key sticks."});
  ASSERT_EQ(bar->alerts.size(), 1u);
  EXPECT_EQ(bar->alerts[0].title, "Contact Talvona");
  EXPECT_EQ(bar->alerts[0].message, "Sent — we'll reply here. Check back in “Contact us”.");
  EXPECT_EQ(bar->alerts[0].ok, "OK");
  EXPECT_EQ(bar->alerts[0].other, "");

  // The next opening starts empty and shows the message in the thread.
  bar->entry_answers.push_back({0, ""});
  item(app->_contact)->click();
  ASSERT_EQ(bar->entries_shown.size(), 2u);
  EXPECT_EQ(bar->entries_shown[1].default_text, "");
  EXPECT_NE(bar->entries_shown[1].message.find("You: Hello,\nthe hot key sticks."), std::string::npos);
}

struct NoSendCase {
  const char* name;
  platform::TextEntryResponse answer;
};

class ContactNoSend : public AppTest, public ::testing::WithParamInterface<NoSendCase> {};

TEST_P(ContactNoSend, SendsNothingAndConfirmsNothing) {
  backend.set([](Backend& b) { b.sent.clear(); });
  build();
  bar->entry_answers.push_back(GetParam().answer);
  item(app->_contact)->click();
  EXPECT_TRUE(backend.messages().empty());
  EXPECT_TRUE(bar->alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, ContactNoSend,
                         ::testing::Values(NoSendCase{"blank_text", {1, "  \n\t \n"}},
                                           NoSendCase{"empty_text", {1, ""}},
                                           NoSendCase{"close_with_text", {0, "Please help"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, WindowThatCannotBeShownSendsNothing) {
  backend.set([](Backend& b) { b.sent.clear(); });
  build();
  // No answer queued: the fake cannot show the window.
  EXPECT_NO_THROW(item(app->_contact)->click());
  EXPECT_TRUE(backend.messages().empty());
  EXPECT_TRUE(bar->alerts.empty());
}

TEST_F(AppTest, FailedSendIsReportedAndTheTextOfferedAgain) {
  backend.set([](Backend& b) {
    b.sent.clear();
    b.accept = false;
  });
  build();
  bar->entry_answers.push_back({1, "  My question  "});
  item(app->_contact)->click();
  ASSERT_EQ(bar->alerts.size(), 1u);
  EXPECT_EQ(bar->alerts[0].title, "Contact Talvona");
  EXPECT_EQ(bar->alerts[0].message, "Couldn't send your message — please try again.");
  EXPECT_EQ(bar->alerts[0].ok, "OK");

  // Closing keeps it; the next send that arrives clears it.
  bar->entry_answers.push_back({0, "My question"});
  item(app->_contact)->click();
  ASSERT_EQ(bar->entries_shown.size(), 2u);
  EXPECT_EQ(bar->entries_shown[1].default_text, "My question");

  backend.set([](Backend& b) { b.accept = true; });
  bar->entry_answers.push_back({1, "My question"});
  item(app->_contact)->click();
  EXPECT_EQ(bar->entries_shown[2].default_text, "My question");
  EXPECT_EQ(bar->alerts.back().message, "Sent — we'll reply here. Check back in “Contact us”.");
  bar->entry_answers.push_back({0, ""});
  item(app->_contact)->click();
  EXPECT_EQ(bar->entries_shown[3].default_text, "");
  EXPECT_EQ(backend.messages(), (std::vector<std::string>{"My question", "My question"}));
  backend.set([](Backend& b) { b.accept = true; });
}

TEST_F(AppTest, FailedSendInGermanSaysSoInGerman) {
  backend.set([](Backend& b) { b.accept = false; });
  dictate_rt::LANGUAGE_CODE.set("de");
  build();
  bar->entry_answers.push_back({1, "Frage"});
  item(app->_contact)->click();
  ASSERT_EQ(bar->alerts.size(), 1u);
  EXPECT_EQ(bar->alerts[0].message, "Nachricht konnte nicht gesendet werden — bitte erneut versuchen.");
  EXPECT_EQ(bar->alerts[0].ok, "OK");
  backend.set([](Backend& b) { b.accept = true; });
}

TEST_F(AppTest, ContactTitleFollowsTheUnreadCountAtTheStatusRefresh) {
  build();
  EXPECT_EQ(app->_contact->title(), "Contact us");
  backend.set([](Backend& b) { b.status = {{"contact_unread", "2"}}; });
  device::refresh_status();
  EXPECT_EQ(app->_contact->title(), "Contact us");  // not before the refresh
  auto timers = bar->timers_every(5.0);
  ASSERT_EQ(timers.size(), 1u);
  timers[0]->fire();
  EXPECT_EQ(app->_contact->title(), "Contact us · new reply");
  // A language change keeps the sign.
  lang("German")->click();
  EXPECT_EQ(app->_contact->title(), "Kontakt · neue Antwort");
  backend.set([](Backend& b) { b.status = {{"contact_unread", 0}}; });
  device::refresh_status();
  timers[0]->fire();
  EXPECT_EQ(app->_contact->title(), "Kontakt");
}

// ---- timers, overlay, quit ---------------------------------------------------------------------

class CountingOverlay final : public dictate_app::Overlay {
 public:
  explicit CountingOverlay(std::shared_ptr<int> n) : n_(std::move(n)) {}
  void tick() override { ++*n_; }

 private:
  std::shared_ptr<int> n_;
};

TEST_F(AppTest, TimersRunEveryTwoFiveAndAFiftiethSecondWithTheOverlay) {
  auto ticks = std::make_shared<int>(0);
  dictate_app::AppParts parts;
  parts.overlay = [ticks] { return std::make_unique<CountingOverlay>(ticks); };
  build(std::move(parts));
  ASSERT_EQ(bar->timers.size(), 3u);
  for (auto* t : bar->timers) EXPECT_TRUE(t->started);
  auto hud = bar->timers_every(0.05);
  ASSERT_EQ(hud.size(), 1u);
  hud[0]->fire();
  hud[0]->fire();
  EXPECT_EQ(*ticks, 2);
  EXPECT_NE(app->_hud, nullptr);
}

TEST_F(AppTest, WithoutAnOverlayTheMenuSwitchesAndOtherTimersStillWork) {
  dictate_app::AppParts parts;
  parts.overlay = []() -> std::unique_ptr<dictate_app::Overlay> { throw std::runtime_error("no screen"); };
  build(std::move(parts));
  EXPECT_EQ(app->_hud, nullptr);
  EXPECT_TRUE(bar->timers_every(0.05).empty());
  EXPECT_EQ(bar->timers.size(), 2u);
  EXPECT_EQ(bar->menu.size(), 13u);
  item(app->_clean)->click();
  EXPECT_TRUE(dictate_rt::CLEAN_ON.load());
}

TEST_F(AppTest, TimersThatCannotBeMadeLeaveTheMenuWorking) {
  fail_timers = true;
  auto ticks = std::make_shared<int>(0);
  dictate_app::AppParts parts;
  parts.overlay = [ticks] { return std::make_unique<CountingOverlay>(ticks); };
  auto loop_ran = std::make_shared<std::promise<void>>();
  parts.update_loop = [loop_ran] { loop_ran->set_value(); };
  build(std::move(parts));
  EXPECT_TRUE(bar->timers.empty());
  EXPECT_EQ(bar->menu.size(), 13u);
  EXPECT_EQ(app->_hint->title(), "Dictation: hold the right " OPTION_KEY " key and speak");
  // The update loop still starts, on a thread of its own.
  EXPECT_EQ(loop_ran->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// ---- the retry item --------------------------------------------------------------------------------

std::string pcm_secs(double secs) {
  return std::string(static_cast<std::size_t>(secs * 32000), '\0');
}

std::vector<std::string> menu_titles(const FakeStatusBar* bar) {
  std::vector<std::string> titles;
  for (auto& e : bar->menu) titles.push_back(e ? e->title() : "---");
  return titles;
}

const std::vector<std::string> kThirteen = {"Dictation: hold the right " OPTION_KEY " key and speak",
                                            "---",
                                            "Language",
                                            "---",
                                            "Auto-correct (clean sentences)",
                                            "Auto-Enter after dictation",
                                            "---",
                                            "Permissions",
                                            "---",
                                            "Contact us",
                                            "---",
                                            "Talvona v1.0.5 · up to date",
                                            "Quit"};

std::vector<std::string> with_retry(const std::string& title) {
  auto t = kThirteen;
  t.insert(t.begin() + 11, title);
  return t;
}

TEST_F(AppTest, NothingKeptLeavesTheThirteenEntries) {
  build();
  EXPECT_EQ(menu_titles(bar), kThirteen);
  for (auto& e : bar->menu) EXPECT_NE(e, app->_retry);
}

TEST_F(AppTest, AKeptRecordingAddsTheRetryItemDirectlyAboveTheUpdateItem) {
  ASSERT_FALSE(dictate_rt::keep_recording(pcm_secs(12)).empty());
  int retries = 0;
  dictate_app::AppParts parts;
  parts.retry = [&] {
    ++retries;
    return true;
  };
  build(std::move(parts));
  ASSERT_EQ(bar->menu.size(), 14u);
  EXPECT_EQ(menu_titles(bar), with_retry("↻ Retry last dictation (0:12)"));
  EXPECT_EQ(bar->menu[10], nullptr);
  EXPECT_EQ(bar->menu[11], app->_retry);
  EXPECT_EQ(bar->menu[12], app->_update);
  EXPECT_EQ(bar->menu[13], app->_quit);
  item(app->_retry)->click();
  EXPECT_EQ(retries, 1);
  // The language choice re-renders it.
  lang("German")->click();
  EXPECT_EQ(app->_retry->title(), "↻ Letztes Diktat erneut versuchen (0:12)");
  EXPECT_EQ(bar->menu.size(), 14u);
  lang("Polish")->click();
  EXPECT_EQ(app->_retry->title(), "↻ Ponów ostatnie dyktowanie (0:12)");
}

TEST_F(AppTest, RetryItemFollowsTheKeptRecordingsAtTheNextOverlayTick) {
  auto ticks = std::make_shared<int>(0);
  dictate_app::AppParts parts;
  parts.overlay = [ticks] { return std::make_unique<CountingOverlay>(ticks); };
  build(std::move(parts));
  auto hud = bar->timers_every(0.05);
  ASSERT_EQ(hud.size(), 1u);
  EXPECT_EQ(menu_titles(bar), kThirteen);

  const auto first = dictate_rt::keep_recording(pcm_secs(12));
  hud[0]->fire();
  EXPECT_EQ(menu_titles(bar), with_retry("↻ Retry last dictation (0:12)"));
  const auto second = dictate_rt::keep_recording(pcm_secs(63.4));
  hud[0]->fire();
  EXPECT_EQ(menu_titles(bar), with_retry("↻ Retry last dictation (1:03)"));
  // A retry that succeeded removes the newest: the item shows the next one.
  dictate_rt::drop_recording(second);
  hud[0]->fire();
  EXPECT_EQ(menu_titles(bar), with_retry("↻ Retry last dictation (0:12)"));
  dictate_rt::drop_recording(first);
  hud[0]->fire();
  EXPECT_EQ(menu_titles(bar), kThirteen);
  EXPECT_EQ(bar->menu[11], app->_update);
  EXPECT_EQ(*ticks, 4);
}

TEST_F(AppTest, WithoutAnOverlayTheStatusRefreshFollowsTheKeptRecordings) {
  dictate_app::AppParts parts;
  parts.overlay = []() -> std::unique_ptr<dictate_app::Overlay> { return nullptr; };
  build(std::move(parts));
  auto status = bar->timers_every(5.0);
  ASSERT_EQ(status.size(), 1u);
  const auto kept = dictate_rt::keep_recording(pcm_secs(2));
  status[0]->fire();
  EXPECT_EQ(menu_titles(bar), with_retry("↻ Retry last dictation (0:02)"));
  // Also when the file went away by other means than the program's.
  std::filesystem::remove(kept);
  status[0]->fire();
  EXPECT_EQ(menu_titles(bar), kThirteen);
}

TEST_F(AppTest, QuitQuitsTheApplication) {
  build();
  item(app->_quit)->click();
  EXPECT_EQ(bar->quits, 1);
}

TEST_F(AppTest, UpdateItemOnlyInformsWhileNothingIsOnOffer) {
  build();
  item(app->_update)->click();
  EXPECT_TRUE(bar->alerts.empty());
  app->_pending_update->store(
      std::make_shared<const dictate_app::UpdateOffer>(dictate_app::UpdateOffer{"1.0.6", "", ""}));
  app->_refresh_status();
  EXPECT_EQ(app->_update->title(), "⬆︎ Update to v1.0.6");
}

// ---- start order -------------------------------------------------------------------------------

struct StartRecord {
  std::mutex m;
  std::vector<std::string> steps;
  void add(std::string s) {
    std::lock_guard g(m);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return steps;
  }
};

class StartUp : public AppTest {
 protected:
  // The start with the program's pieces replaced by recorders; the worker never gets ready.
  dictate_app::MainParts parts(std::shared_ptr<StartRecord> rec,
                               std::shared_ptr<fakes::FakeKeyListener::Record> listener) {
    dictate_app::MainParts p;
    p.worker_wait = 0.05;
    p.start_worker = [rec](double secs) {
      rec->add("worker " + std::to_string(secs).substr(0, 4));
      std::this_thread::sleep_for(std::chrono::duration<double>(secs));
      return false;
    };
    p.start_poller = [rec](double secs) { rec->add("poller " + std::to_string(static_cast<int>(secs))); };
    p.refresh_status = [rec] { rec->add("refresh"); };
    // The start runs the real update loop; its check stays off the network, since its detached
    // thread may still be asking when the test process ends and the loopback back end goes away.
    p.app.update_check = [] { return std::shared_ptr<const dictate_app::UpdateOffer>(); };
    p.key_listener = [rec, listener]() -> std::unique_ptr<platform::KeyListener> {
      rec->add("listener");
      return std::make_unique<fakes::FakeKeyListener>(listener);
    };
    // The control socket in the test's own folder, never in the user's runtime folder.
    p.control_server = [this] { return platform::make_control_server((dir / "control").string()); };
    p.app.facility = [this, rec](const std::string& title, bool quit_item) {
      rec->add("app");
      auto f = std::make_unique<FakeStatusBar>(title, quit_item);
      bar = f.get();
      return f;
    };
    p.on_built = [rec](dictate_app::TalvonaApp& a) {
      rec->add("menu " + std::to_string(static_cast<FakeStatusBar&>(a.facility()).menu.size()));
    };
    return p;
  }
};

TEST(Autostart, ExecKeyQuotesWhatTheDesktopEntryFormatReserves) {
  struct Case {
    std::string exe, exec;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/talvona", "/usr/bin/talvona"},
      {"/home/a b/talvona", "\"/home/a b/talvona\""},
      {"/opt/x\"y/talvona", "\"/opt/x\\\\\"y/talvona\""},  // \" in quotes, each \ doubled
      {"/opt/$HOME/talvona", "\"/opt/\\\\$HOME/talvona\""},
      {"/opt/a\\b/talvona", "\"/opt/a\\\\\\\\b/talvona\""},
      {"/opt/100%/talvona", "/opt/100%%/talvona"},
  };
  for (const auto& c : cases) EXPECT_EQ(dictate_app::desktop_exec_argument(c.exe), c.exec) << c.exe;
  const std::string entry = dictate_app::autostart_entry("/usr/bin/talvona");
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nExec=/usr/bin/talvona\n"), std::string::npos);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
}

TEST_F(StartUp, RunsTheStepsInOrderAndShowsTheMenuWhenTheWorkerIsNeverReady) {
  perms->trusted = false;
  auto rec = std::make_shared<StartRecord>();
  auto listener = std::make_shared<fakes::FakeKeyListener::Record>();
  auto p = parts(rec, listener);
  p.app.overlay = []() -> std::unique_ptr<dictate_app::Overlay> { throw std::runtime_error("no screen"); };
  bool ran = false;
  int quits = 0;
  p.on_built = [&, rec](dictate_app::TalvonaApp& a) {
    rec->add("menu " + std::to_string(static_cast<FakeStatusBar&>(a.facility()).menu.size()));
    bar->on_run = [&] {
      ran = true;
      // Quit from the menu ends the run.
      static_cast<FakeMenuItem*>(a._quit.get())->click();
      quits = bar->quits;
    };
  };
  EXPECT_EQ(dictate_app::main(std::move(p)), 0);
  bar = nullptr;  // gone with the application
  EXPECT_TRUE(ran);
  EXPECT_EQ(quits, 1);
  // Untrusted: asked once without and once with the system's request.
  EXPECT_EQ(perms->trust_prompts, (std::vector<bool>{false, true}));
  for (int i = 0; i < 500 && rec->get().size() < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto steps = rec->get();
  // The extra refresh runs on its own thread: anywhere after the poller.
  auto it = std::find(steps.begin(), steps.end(), "refresh");
  ASSERT_NE(it, steps.end());
  EXPECT_GT(it - steps.begin(), 1);
  steps.erase(it);
  EXPECT_EQ(steps, (std::vector<std::string>{"worker 0.05", "poller 60", "listener", "app", "menu 13"}));
  EXPECT_TRUE(listener->started);
  EXPECT_TRUE(listener->stopped);
}

TEST_F(StartUp, TrustedProgramIsNotAskedAgain) {
  perms->trusted = true;
  auto rec = std::make_shared<StartRecord>();
  EXPECT_EQ(dictate_app::main(parts(rec, std::make_shared<fakes::FakeKeyListener::Record>())), 0);
  EXPECT_EQ(perms->trust_prompts, std::vector<bool>{false});
}

TEST_F(StartUp, KeyEventsFromTheListenerReachTheController) {
  // The real worker, with a fake microphone and fake sounds.
  dictate_rt::set_audio_input(std::make_shared<fakes::FakeAudioInput>());
  dictate_rt::set_sounds(std::make_shared<fakes::FakeSounds>());
  auto rec = std::make_shared<StartRecord>();
  auto p = parts(rec, std::make_shared<fakes::FakeKeyListener::Record>());
  p.start_worker = {};
  fakes::FakeKeyListener* listener = nullptr;
  p.key_listener = [&listener]() -> std::unique_ptr<platform::KeyListener> {
    auto l = std::make_unique<fakes::FakeKeyListener>();
    listener = l.get();
    return l;
  };
  bool recording = false, idle_for_other_keys = false;
  p.on_built = [&](dictate_app::TalvonaApp&) {
    listener->press(platform::Key::f9);
    idle_for_other_keys = !dictate_rt::controller_flags().recording;
    listener->press(platform::Key::alt_r);
    recording = dictate_rt::controller_flags().recording;
  };
  EXPECT_EQ(dictate_app::main(std::move(p)), 0);
  EXPECT_TRUE(idle_for_other_keys);
  EXPECT_TRUE(recording);
  // Let the dictation end before the fakes go away.
  dictate_rt::controller_reset();
  dictate_rt::stop_session();
  EXPECT_TRUE(fakes::wait_until([] { return !dictate_rt::_processing.load(); }, std::chrono::seconds(20)));
  dictate_rt::close_stream();
}

TEST_F(StartUp, ControlCommandsReachTheControllerAndTheLogNamesTheRoute) {
  // The real worker, with a fake microphone and fake sounds.
  dictate_rt::set_audio_input(std::make_shared<fakes::FakeAudioInput>());
  dictate_rt::set_sounds(std::make_shared<fakes::FakeSounds>());
  // The Wayland case makes the key poster at start: a fake one, never the desktop's.
  dictate_rt::set_key_poster(std::make_shared<fakes::FakeKeyPoster>());
  const std::string socket = (dir / "control").string();
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  const std::string saved_wl = wl ? wl : "";
  struct Case {
    const char* wayland;
    std::string route;
  };
  const std::vector<Case> cases = {
      {nullptr,
       "INFO hot key: the key listener; key bindings may use `talvona ptt press|release|toggle` at " +
           socket},
      {"wayland-1",
       "INFO hot key: Wayland session: the compositor's key bindings drive it through `talvona ptt "
       "press|release|toggle` at " +
           socket + "; the X11 key listener serves X applications (XWayland)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wayland ? c.wayland : "X11");
    if (c.wayland)
      setenv("WAYLAND_DISPLAY", c.wayland, 1);
    else
      unsetenv("WAYLAND_DISPLAY");
    dictate_rt::log_capture_start();
    auto rec = std::make_shared<StartRecord>();
    auto p = parts(rec, std::make_shared<fakes::FakeKeyListener::Record>());
    p.start_worker = {};
    std::vector<dictate_rt::ControllerFlags> seen;
    std::string garbage;
    p.on_built = [&](dictate_app::TalvonaApp&) {
      EXPECT_EQ(platform::send_control_command(socket, "press"), "ok");
      seen.push_back(dictate_rt::controller_flags());
      garbage = platform::send_control_command(socket, "hold");
      EXPECT_EQ(platform::send_control_command(socket, "release"), "ok");  // a tap: toggled on
      seen.push_back(dictate_rt::controller_flags());
      EXPECT_EQ(platform::send_control_command(socket, "toggle"), "ok");  // and off again
      seen.push_back(dictate_rt::controller_flags());
    };
    EXPECT_EQ(dictate_app::main(std::move(p)), 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].recording && seen[0].toggle_pending);
    EXPECT_TRUE(seen[1].recording && seen[1].toggle_mode);
    EXPECT_FALSE(seen[2].recording);
    EXPECT_EQ(garbage.rfind("error:", 0), 0u) << garbage;
    // The socket goes with the program.
    EXPECT_FALSE(std::filesystem::exists(socket));
    std::vector<std::string> routes;
    for (const auto& l : dictate_rt::log_captured())
      if (l.rfind("INFO hot key:", 0) == 0) routes.push_back(l);
    EXPECT_EQ(routes, std::vector<std::string>{c.route});
    EXPECT_TRUE(fakes::wait_until([] { return !dictate_rt::_processing.load(); }, std::chrono::seconds(20)));
    dictate_rt::close_stream();
  }
  if (wl)
    setenv("WAYLAND_DISPLAY", saved_wl.c_str(), 1);
  else
    unsetenv("WAYLAND_DISPLAY");
  dictate_rt::set_key_poster(nullptr);
}

TEST_F(StartUp, TheReadKeyFromTheListenerReadsTheSelectionAloud) {
  fakes::RecordingServer speech;
  speech.reply(200, "ID3 audio", "audio/mpeg");
  auto pb = std::make_shared<fakes::FakePasteboard>(std::string("before"));
  auto kp = std::make_shared<fakes::FakeKeyPoster>();
  kp->set_on_post([pb](int, bool) { pb->put("the selected text"); });
  auto player = std::make_shared<fakes::FakeAudioPlayer>();
  dictate_rt::set_pasteboard(pb);
  dictate_rt::set_key_poster(kp);
  dictate_rt::set_audio_player(player);
  dictate_rt::set_sleeper([](double) {});
  dictate_rt::set_sounds(std::make_shared<fakes::FakeSounds>());
  struct Case {
    const char* name;
    std::string config;
    std::size_t reads;
    std::vector<std::string> start_lines;
  };
  const std::vector<Case> cases = {
      {"read key", "READ_KEY=f8\n", 1, {}},
      {"read key is the hot key",
       "READ_KEY=f8\nPTT_KEY=f8\n",
       0,
       {"INFO read key: READ_KEY=f8 is the push-to-talk key, read-aloud has no key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir / "config") << c.config << "TTS_URL=" << speech.origin() << "/api_talvona_tts.php\n";
    dictate_rt::load_config();
    dictate_rt::log_capture_start();
    const std::size_t before = speech.count();
    auto rec = std::make_shared<StartRecord>();
    auto p = parts(rec, std::make_shared<fakes::FakeKeyListener::Record>());
    fakes::FakeKeyListener* listener = nullptr;
    p.key_listener = [&listener]() -> std::unique_ptr<platform::KeyListener> {
      auto l = std::make_unique<fakes::FakeKeyListener>();
      listener = l.get();
      return l;
    };
    p.on_built = [&](dictate_app::TalvonaApp&) {
      listener->press(platform::Key::f8);
      listener->release(platform::Key::f8);
      EXPECT_TRUE(dictate_rt::_tts_wait_idle());
    };
    EXPECT_EQ(dictate_app::main(std::move(p)), 0);
    EXPECT_EQ(speech.count() - before, c.reads);
    std::vector<std::string> lines;
    for (const auto& l : dictate_rt::log_captured())
      if (l.rfind("INFO read key", 0) == 0) lines.push_back(l);
    EXPECT_EQ(lines, c.start_lines);
  }
  EXPECT_EQ(speech.last().body, R"({"text":"the selected text"})");
  player->end_all();
  dictate_rt::set_sleeper({});
  dictate_rt::set_pasteboard(nullptr);
  dictate_rt::set_key_poster(nullptr);
  dictate_rt::set_audio_player(nullptr);
}

}  // namespace
