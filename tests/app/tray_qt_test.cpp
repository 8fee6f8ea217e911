// The Qt status-bar application on a private X server with a tray host: the icon embeds, a click
// opens the menu, the menu's titles and check marks read back, items act, timers repeat, and the
// modal dialogs answer as the shell expects.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <cstdlib>

#include "app/x_session.h"
#include "platform/qt/status_bar_qt.h"

namespace {

using platform::MenuEntry;

// Runs Qt's events until `cond` holds, at most `secs`.
template <class F>
bool pump_until(F&& cond, double secs) {
  return testx::wait_for(
      [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return cond();
      },
      secs);
}

void click_at(QPoint p) {
  testx::click_at(p.x(), p.y());
}

// Whether the tray host has taken the tray icon's window in.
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

// One X server and tray host for the whole suite: Qt's application stays connected to one display.
class TrayQt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x = new testx::XSession;
    tray_ok = x->ok() && x->start_tray();
  }
  static void TearDownTestSuite() {
    delete qApp;  // before its display goes away
    delete x;
    x = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(tray_ok) << "Xvfb or trayer did not start";
    app = std::make_unique<platform::StatusBarQt>("🎙", false);
  }
  void TearDown() override { app.reset(); }

  static inline testx::XSession* x = nullptr;
  static inline bool tray_ok = false;
  std::unique_ptr<platform::StatusBarQt> app;
};

TEST_F(TrayQt, IconEmbedsAndAClickOpensTheMenuWithItsTitlesAndMarks) {
  std::vector<std::string> clicked;
  auto hint = app->make_item("Dictation: hold the right ⌥ key and speak");
  auto parent = app->make_item("Language");
  auto en = app->make_item("English", [&](platform::MenuItem& i) { clicked.push_back(i.title()); });
  auto de = app->make_item("German", [&](platform::MenuItem& i) { clicked.push_back(i.title()); });
  en->set_state(1);
  de->set_state(0);
  parent->add(en);
  parent->add(de);
  auto amp = app->make_item("Salt & pepper", [](platform::MenuItem&) {});
  auto quit = app->make_item("Quit", [&](platform::MenuItem&) { app->quit(); });
  app->set_menu({hint, nullptr, parent, nullptr, amp, quit});
  hint->set_title("Diktat: ⌥ rechts gedrückt halten und sprechen");

  ASSERT_TRUE(pump_until(icon_embedded, 10)) << "the tray icon was not embedded";
  // The tray host lays its icons out after taking them in; click where the icon ends up.
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    pump_until([] { return false; }, 0.3);
    QRect g = app->tray()->geometry();
    ASSERT_TRUE(g.isValid());
    click_at(g.center());
    opened = pump_until([&] { return app->menu()->isVisible(); }, 2);
  }
  ASSERT_TRUE(opened) << "the menu did not open";

  EXPECT_EQ(titles(app->menu()), (std::vector<std::string>{"Diktat: ⌥ rechts gedrückt halten und sprechen",
                                                           "", "Language", "", "Salt && pepper", "Quit"}));
  QMenu* sub = app->menu()->actions().at(2)->menu();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(titles(sub), (std::vector<std::string>{"English", "German"}));
  EXPECT_TRUE(sub->actions().at(0)->isChecked());
  EXPECT_FALSE(sub->actions().at(1)->isChecked());
  // State 0 shows no mark at all: Qt draws an empty box beside any checkable entry.
  EXPECT_FALSE(sub->actions().at(1)->isCheckable());
  EXPECT_EQ(amp->title(), "Salt & pepper");
  // An item without an action is shown greyed; a submenu parent stays usable.
  EXPECT_FALSE(app->menu()->actions().at(0)->isEnabled());
  EXPECT_TRUE(app->menu()->actions().at(2)->isEnabled());

  if (const char* shot = std::getenv("TALVONA_SCREENSHOT")) {
    pump_until([] { return false; }, 0.5);  // let the menu paint
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromUtf8(shot), "PNG");
  }

  // Clicking an entry of the open menu calls its action with the item, and Quit ends run().
  QTimer::singleShot(0, [&] {
    QAction* qa = app->menu()->actions().at(5);
    click_at(app->menu()->mapToGlobal(app->menu()->actionGeometry(qa).center()));
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
  guard.start(5000);
  EXPECT_EQ(app->run(), 0) << "Quit did not end the main loop";
}

// In a Wayland session Qt would pick its Wayland platform, where a window can neither place itself
// nor stay on top: the program runs on XWayland instead, unless the user chose a platform.
TEST(QtPlatform, X11InAWaylandSessionUnlessTheUserChose) {
  struct Case {
    const char *wayland_display, *session_type, *chosen, *expected;
  };
  for (Case c :
       {Case{"wayland-0", "", nullptr, "xcb"}, Case{"", "wayland", nullptr, "xcb"},
        Case{"wayland-0", "wayland", "wayland", "wayland"}, Case{"wayland-0", "", "offscreen", "offscreen"},
        Case{"", "x11", nullptr, nullptr}, Case{"", "", nullptr, nullptr}}) {
    setenv("WAYLAND_DISPLAY", c.wayland_display, 1);
    setenv("XDG_SESSION_TYPE", c.session_type, 1);
    if (c.chosen)
      setenv("QT_QPA_PLATFORM", c.chosen, 1);
    else
      unsetenv("QT_QPA_PLATFORM");
    platform::prefer_x11_platform();
    const char* got = std::getenv("QT_QPA_PLATFORM");
    EXPECT_EQ(got ? std::string(got) : "(unset)", c.expected ? std::string(c.expected) : "(unset)")
        << c.wayland_display << "/" << c.session_type;
  }
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("QT_QPA_PLATFORM");
}

TEST_F(TrayQt, ChecksChangeOnlyThroughTheApplication) {
  auto sw = app->make_item("Auto-correct (clean sentences)", [](platform::MenuItem&) {});
  sw->set_state(1);
  app->set_menu({sw});
  QAction* qa = app->menu()->actions().at(0);
  // Qt would toggle a checkable entry by itself; the item keeps the mark it was given.
  qa->trigger();
  EXPECT_TRUE(qa->isChecked());
  EXPECT_EQ(sw->state(), 1);
  auto setter = app->make_item("x", [](platform::MenuItem& i) { i.set_state(0); });
  setter->set_state(1);
  app->set_menu({setter});
  app->menu()->actions().at(0)->trigger();
  EXPECT_FALSE(app->menu()->actions().at(0)->isChecked());
  EXPECT_FALSE(app->menu()->actions().at(0)->isCheckable());
  // Nor does Qt tick an entry without a mark when it is clicked, and it takes the mark again.
  app->menu()->actions().at(0)->trigger();
  EXPECT_FALSE(app->menu()->actions().at(0)->isChecked());
  EXPECT_EQ(setter->state(), 0);
  setter->set_state(1);
  EXPECT_TRUE(app->menu()->actions().at(0)->isChecked());
}

TEST_F(TrayQt, OwnQuitItemOnlyWhenAsked) {
  app->set_menu({app->make_item("A")});
  EXPECT_EQ(titles(app->menu()), std::vector<std::string>{"A"});
  platform::StatusBarQt with_quit("🎙", true);
  with_quit.set_menu({with_quit.make_item("A")});
  EXPECT_EQ(titles(with_quit.menu()), (std::vector<std::string>{"A", "", "Quit"}));
}

TEST_F(TrayQt, TimersRepeatOnTheMainThreadUntilQuit) {
  int fired = 0;
  bool on_main = true;
  auto t = app->make_timer(
      [&] {
        on_main = on_main && QThread::currentThread() == QCoreApplication::instance()->thread();
        if (++fired == 3) app->quit();
      },
      0.01);
  auto failing = app->make_timer([] { throw std::runtime_error("a failing timer action"); }, 0.01);
  t->start();
  failing->start();
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(on_main);
  EXPECT_THROW(app->make_timer([] {}, 0), std::exception);
}

// Answers the next modal window with `act`, once it shows.
void answer_modal(std::function<void(QWidget*)> act) {
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    if (QWidget* w = QApplication::activeModalWidget(); w && w->isVisible()) {
      poll->stop();
      poll->deleteLater();
      act(w);
    }
  });
  poll->start(10);
}

QAbstractButton* button(QWidget* w, const QString& text) {
  for (auto* b : w->findChildren<QAbstractButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

TEST_F(TrayQt, TextEntryReturnsTheClickedButtonAndTheText) {
  platform::TextEntry e{"Contact Talvona", "How can we help?\n\n——————\nYou: hi", "draft", "Send", "Close"};
  QSize field;
  std::string shown;
  answer_modal([&](QWidget* w) {
    auto* edit = w->findChild<QPlainTextEdit*>();
    field = edit->size();
    shown = edit->toPlainText().toStdString();
    edit->setPlainText(QStringLiteral("line one\nline two"));
    button(w, "Send")->click();
  });
  auto r = app->text_entry(e);
  EXPECT_EQ(r.clicked, 1);
  EXPECT_EQ(r.text, "line one\nline two");
  EXPECT_EQ(shown, "draft");
  EXPECT_EQ(field, QSize(340, 90));

  answer_modal([&](QWidget* w) {
    w->findChild<QPlainTextEdit*>()->setPlainText(QStringLiteral("typed"));
    button(w, "Close")->click();
  });
  r = app->text_entry(e);
  EXPECT_EQ(r.clicked, 0);
  EXPECT_EQ(r.text, "typed");
}

TEST_F(TrayQt, AlertsSayWhichButtonWasPressed) {
  answer_modal([](QWidget* w) { button(w, "Later")->click(); });
  EXPECT_EQ(app->alert("Update available", "v1.0.6", "Update now", "Later"), 0);
  answer_modal([](QWidget* w) { button(w, "Update now")->click(); });
  EXPECT_EQ(app->alert("Update available", "v1.0.6", "Update now", "Later"), 1);
  std::string title;
  int buttons = 0;
  answer_modal([&](QWidget* w) {
    title = w->windowTitle().toStdString();
    buttons = static_cast<int>(w->findChildren<QAbstractButton*>().size());
    button(w, "OK")->click();
  });
  EXPECT_EQ(app->alert("Contact Talvona", "Sent", "OK"), 1);
  EXPECT_EQ(title, "Contact Talvona");
  EXPECT_EQ(buttons, 1);
}

}  // namespace
