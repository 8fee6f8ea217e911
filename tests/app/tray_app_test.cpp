// The whole menu on the Qt tray, on a private X server with trayer as the tray host: the icon
// embeds, a click opens the menu, its titles read back, and a click on a language re-renders it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/talvona_app.h"
#include "app/x_session.h"
#include "core/log.h"
#include "core/recordings.h"
#include "core/settings.h"
#include "platform/qt/status_bar_qt.h"

// The hint names the Option key by its sign on the Mac and as Alt on PC keyboards.
#ifdef __APPLE__
#define OPTION_KEY "⌥"
#else
#define OPTION_KEY "Alt"
#endif

namespace {

template <class F>
bool pump_until(F&& cond, double secs) {
  return testx::wait_for(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return cond();
      },
      secs);
}

void pump(double secs) {
  pump_until([] { return false; }, secs);
}

bool icon_embedded() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys") return testx::embedded(w->winId());
  return false;
}

std::vector<std::string> titles(const QMenu* m) {
  std::vector<std::string> out;
  for (QAction* a : m->actions()) out.push_back(a->isSeparator() ? "" : a->text().toStdString());
  return out;
}

QPoint centre_of(QMenu* m, int index) {
  return m->mapToGlobal(m->actionGeometry(m->actions().at(index)).center());
}

TEST(TrayApp, MenuOpensFromTheTrayAndFollowsTheLanguageChoice) {
  testx::XSession x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x.start_tray());
  auto dir = std::filesystem::temp_directory_path() / ("talvona-tray-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("HOME", dir.c_str(), 1);
  setenv("TALVONA_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
  dictate_rt::set_config_path(dir / "config");
  dictate_rt::load_config();

  {
    dictate_app::TalvonaApp app;
    auto* qt = dynamic_cast<platform::StatusBarQt*>(&app.facility());
    ASSERT_NE(qt, nullptr);
    ASSERT_TRUE(pump_until(icon_embedded, 10)) << "the tray icon was not embedded";

    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
      pump(0.3);
      testx::click_at(qt->tray()->geometry().center().x(), qt->tray()->geometry().center().y());
      opened = pump_until([&] { return qt->menu()->isVisible(); }, 2);
    }
    ASSERT_TRUE(opened) << "the menu did not open";
    EXPECT_EQ(titles(qt->menu()),
              (std::vector<std::string>{"Dictation: hold the right " OPTION_KEY " key and speak", "",
                                        "Language", "", "Auto-correct (clean sentences)",
                                        "Auto-Enter after dictation", "", "Permissions", "", "Contact us", "",
                                        "Talvona v1.0.5 · up to date", "Quit"}));
    QMenu* perms = qt->menu()->actions().at(7)->menu();
    ASSERT_NE(perms, nullptr);
    // Xvfb offers XTEST and XInput 2.
    EXPECT_EQ(titles(perms),
              (std::vector<std::string>{"✅  Accessibility – paste", "✅  Input Monitoring – key",
                                        "🎤  Microphone – open settings"}));

    // Hover over the language entry: its submenu opens with English ticked.
    QMenu* langs = qt->menu()->actions().at(2)->menu();
    ASSERT_NE(langs, nullptr);
    QPoint lang_entry = centre_of(qt->menu(), 2);
    testx::move_to(lang_entry.x(), lang_entry.y());
    ASSERT_TRUE(pump_until([&] { return langs->isVisible(); }, 5)) << "the language submenu did not open";
    EXPECT_TRUE(langs->actions().at(1)->isChecked());
    EXPECT_EQ(langs->actions().at(1)->text().toStdString(), "English");
    if (const char* shot = std::getenv("TALVONA_SCREENSHOT")) {
      pump(0.5);
      QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromUtf8(shot), "PNG");
    }

    // A real click on "German" picks it: the menu turns German.
    QPoint german = centre_of(langs, 2);
    testx::move_to(german.x(), german.y());
    pump(0.2);
    testx::click_at(german.x(), german.y());
    ASSERT_TRUE(pump_until([&] { return dictate_rt::LANGUAGE_CODE.get() == "de"; }, 5));
    EXPECT_TRUE(langs->actions().at(2)->isChecked());
    EXPECT_FALSE(langs->actions().at(1)->isChecked());
    EXPECT_EQ(qt->menu()->actions().at(0)->text().toStdString(),
              "Diktat: " OPTION_KEY " rechts gedrückt halten und sprechen");
    EXPECT_EQ(qt->menu()->actions().at(12)->text().toStdString(), "Beenden");
  }
  delete qApp;  // before its display goes away
  dictate_rt::set_config_path({});
  std::filesystem::remove_all(dir);
}

// A desktop without a system tray (GNOME without the AppIndicator extension, a bare window manager)
// would leave the user with no icon, no menu and no word why: the program says it on standard error
// and in the log, keeps running, and embeds the icon once a tray appears.
TEST(TrayApp, WithoutATraySaysWhyAndShowsTheIconOnceATrayAppears) {
  testx::XSession x;
  ASSERT_TRUE(x.ok());
  auto dir = std::filesystem::temp_directory_path() / ("talvona-notray-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("HOME", dir.c_str(), 1);
  setenv("TALVONA_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
  dictate_rt::set_config_path(dir / "config");
  dictate_rt::load_config();
  dictate_rt::log_capture_start();
  {
    ::testing::internal::CaptureStderr();
    dictate_app::TalvonaApp app;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One line of the program's own (Qt may add lines of its own).
    std::vector<std::string> own;
    std::istringstream lines_of(err);
    for (std::string l; std::getline(lines_of, l);)
      if (l.rfind("talvona: ", 0) == 0) own.push_back(l);
    ASSERT_EQ(own.size(), 1u) << err;
    EXPECT_EQ(own[0].rfind("talvona: no system tray", 0), 0u) << err;
    EXPECT_NE(own[0].find("AppIndicator"), std::string::npos) << err;
    auto lines = dictate_rt::log_captured();
    ASSERT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.rfind("WARNING Menu: no system tray", 0) == 0; }),
        1);

    ASSERT_TRUE(x.start_tray());
    EXPECT_TRUE(pump_until(icon_embedded, 10)) << "the icon did not embed once the tray appeared";
  }
  delete qApp;
  dictate_rt::set_config_path({});
  std::filesystem::remove_all(dir);
}

// A kept recording adds the retry item directly above the update item of the real tray menu; a
// click on it starts the retry, and once nothing is kept the menu is the 13 entries again.
TEST(TrayApp, KeptRecordingShowsTheRetryItemAboveTheUpdateItem) {
  testx::XSession x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x.start_tray());
  auto dir = std::filesystem::temp_directory_path() / ("talvona-tray-retry-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  setenv("HOME", dir.c_str(), 1);
  setenv("TALVONA_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
  dictate_rt::set_config_path(dir / "config");
  dictate_rt::load_config();
  dictate_rt::set_recordings_dir(dir / "recordings");
  const auto kept = dictate_rt::keep_recording(std::string(12 * 32000, '\0'));
  ASSERT_FALSE(kept.empty());
  {
    int retries = 0;
    dictate_app::AppParts parts;
    parts.retry = [&] {
      ++retries;
      return true;
    };
    dictate_app::TalvonaApp app(std::move(parts));
    auto* qt = dynamic_cast<platform::StatusBarQt*>(&app.facility());
    ASSERT_NE(qt, nullptr);
    ASSERT_TRUE(pump_until(icon_embedded, 10)) << "the tray icon was not embedded";
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
      pump(0.3);
      testx::click_at(qt->tray()->geometry().center().x(), qt->tray()->geometry().center().y());
      opened = pump_until([&] { return qt->menu()->isVisible(); }, 2);
    }
    ASSERT_TRUE(opened) << "the menu did not open";
    const std::vector<std::string> thirteen = {"Dictation: hold the right " OPTION_KEY " key and speak",
                                               "",
                                               "Language",
                                               "",
                                               "Auto-correct (clean sentences)",
                                               "Auto-Enter after dictation",
                                               "",
                                               "Permissions",
                                               "",
                                               "Contact us",
                                               "",
                                               "Talvona v1.0.5 · up to date",
                                               "Quit"};
    auto fourteen = thirteen;
    fourteen.insert(fourteen.begin() + 11, "↻ Retry last dictation (0:12)");
    EXPECT_EQ(titles(qt->menu()), fourteen);

    qt->menu()->actions().at(11)->trigger();
    EXPECT_EQ(retries, 1);

    dictate_rt::drop_recording(kept);
    app._refresh_retry();
    pump(0.2);
    EXPECT_EQ(titles(qt->menu()), thirteen);
    qt->menu()->hide();
  }
  delete qApp;
  dictate_rt::set_config_path({});
  dictate_rt::set_recordings_dir({});
  std::filesystem::remove_all(dir);
}

}  // namespace
