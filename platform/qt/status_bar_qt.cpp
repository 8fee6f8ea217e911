#include "platform/qt/status_bar_qt.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFont>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/error.h"

namespace platform {
namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// Menus read "&" as a shortcut marker; titles are shown as they are.
QString menu_text(const std::string& s) {
  return qs(s).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// The one QApplication of the process, made on first use and kept until the process ends.
void ensure_qapp() {
  if (QApplication::instance()) return;
  prefer_x11_platform();
  static int argc = 1;
  static char name[] = "talvona";
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);
  app->setApplicationName(QStringLiteral("Talvona"));
  // Closing a dialog must not end a program that has no window of its own.
  app->setQuitOnLastWindowClosed(false);
}

// The studio microphone of the menu-bar title, drawn once as a picture: keeping a colour emoji font
// loaded for one glyph costs several megabytes for the life of the program.
QPixmap microphone_picture(int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 64.0, size / 64.0);
  const QColor outline(40, 44, 52), body(196, 202, 212), grille(120, 128, 140);
  p.setPen(QPen(outline, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // Holder: a cradle under the head, a stem and a foot.
  p.setBrush(Qt::NoBrush);
  p.drawArc(QRectF(14, 12, 36, 36), 200 * 16, 140 * 16);
  p.drawLine(QPointF(32, 48), QPointF(32, 56));
  p.drawLine(QPointF(22, 58), QPointF(42, 58));
  // Head with its grille.
  p.setBrush(body);
  p.drawRoundedRect(QRectF(22, 4, 20, 36), 10, 10);
  p.setPen(QPen(grille, 2, Qt::SolidLine, Qt::RoundCap));
  for (double y : {14.0, 20.0, 26.0}) p.drawLine(QPointF(27, y), QPointF(37, y));
  p.end();
  return pm;
}

// The title drawn into the tray icon: the microphone as a picture, any other title as text.
QIcon title_icon(const std::string& title) {
  const int size = 64;
  if (title == "\U0001F399") return QIcon(microphone_picture(size));
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont font = p.font();
  font.setPixelSize(size * 3 / 4);
  p.setFont(font);
  p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, qs(title));
  p.end();
  return QIcon(pm);
}

// Exceptions must not travel through Qt's event loop.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

class QtMenuItem final : public MenuItem {
 public:
  QtMenuItem(const std::string& title, Action action) : title_(title), fn_(std::move(action)) {
    action_ = std::make_unique<QAction>();
    action_->setText(menu_text(title));
    QObject::connect(action_.get(), &QAction::triggered, [this] {
      // The check mark changes only through set_state, not through Qt's own toggling.
      if (action_->isCheckable()) action_->setChecked(state_ != 0);
      if (fn_) guarded([&] { fn_(*this); });
    });
    update_enabled();
  }

  std::string title() const override { return title_; }
  void set_title(const std::string& title) override {
    // The timers set the same titles again and again; an unchanged title costs nothing.
    if (title == title_) return;
    title_ = title;
    action_->setText(menu_text(title));
  }
  int state() const override { return state_; }
  void set_state(int state) override {
    state_ = state;
    // Qt draws an empty box beside a checkable entry that is not checked; an entry without the
    // mark shows nothing, so only a checked entry is checkable.
    action_->setCheckable(state != 0);
    action_->setChecked(state != 0);
  }
  void add(std::shared_ptr<MenuItem> child) override {
    auto* c = dynamic_cast<QtMenuItem*>(child.get());
    if (!c) throw Error("TypeError", "menu item of another facility");
    if (!submenu_) {
      submenu_ = std::make_unique<QMenu>();
      action_->setMenu(submenu_.get());
    }
    submenu_->addAction(c->action());
    children_.push_back(std::move(child));
    update_enabled();
  }

  QAction* action() const { return action_.get(); }

 private:
  // An item with neither an action nor children is shown greyed.
  void update_enabled() { action_->setEnabled(fn_ || submenu_); }

  std::string title_;
  Action fn_;
  int state_ = 0;
  std::vector<std::shared_ptr<MenuItem>> children_;
  std::unique_ptr<QMenu> submenu_;  // declared before the action, so that it outlives it
  std::unique_ptr<QAction> action_;
};

class QtTimer final : public Timer {
 public:
  QtTimer(std::function<void()> action, double interval_secs) : fn_(std::move(action)) {
    timer_.setInterval(std::max(1, static_cast<int>(std::lround(interval_secs * 1000))));
    timer_.setSingleShot(false);
    QObject::connect(&timer_, &QTimer::timeout, [this] { guarded(fn_); });
  }
  void start() override { timer_.start(); }
  void stop() override { timer_.stop(); }

 private:
  std::function<void()> fn_;
  QTimer timer_;
};

// Dialogs come up in front of whatever the user was working in.
void bring_to_front(QWidget* w) {
  w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  QTimer::singleShot(0, w, [w] {
    w->raise();
    w->activateWindow();
  });
}

}  // namespace

void prefer_x11_platform() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen && *chosen) return;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if ((wayland && *wayland) || (session && std::string_view(session) == "wayland"))
    setenv("QT_QPA_PLATFORM", "xcb", 1);
}

struct StatusBarQt::Impl {
  std::string title;
  bool quit_item = false;
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> tray;
  std::unique_ptr<QAction> own_quit;
  std::vector<MenuEntry> entries;
};

StatusBarQt::StatusBarQt(const std::string& title, bool quit_item) : d_(std::make_unique<Impl>()) {
  ensure_qapp();
  d_->title = title;
  d_->quit_item = quit_item;
  d_->menu = std::make_unique<QMenu>();
  d_->tray = std::make_unique<QSystemTrayIcon>();
  d_->tray->setIcon(title_icon(title));
  d_->tray->setToolTip(QStringLiteral("Talvona"));
  d_->tray->setContextMenu(d_->menu.get());
  // A plain click opens the menu as well, as a menu-bar title does.
  QObject::connect(d_->tray.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
    if (r != QSystemTrayIcon::Trigger) return;
    QRect g = d_->tray->geometry();
    d_->menu->popup(g.isValid() ? g.bottomLeft() : QCursor::pos());
  });
  if (quit_item) {
    d_->own_quit = std::make_unique<QAction>(QStringLiteral("Quit"));
    QObject::connect(d_->own_quit.get(), &QAction::triggered, [] { QCoreApplication::quit(); });
  }
  d_->tray->show();
}

StatusBarQt::~StatusBarQt() {
  if (d_->tray) d_->tray->hide();
}

MenuEntry StatusBarQt::make_item(const std::string& title, MenuItem::Action action) {
  return std::make_shared<QtMenuItem>(title, std::move(action));
}

void StatusBarQt::set_menu(const std::vector<MenuEntry>& entries) {
  d_->menu->clear();
  for (const auto& e : entries) {
    if (!e) {
      d_->menu->addSeparator();
      continue;
    }
    auto* item = dynamic_cast<QtMenuItem*>(e.get());
    if (!item) throw Error("TypeError", "menu item of another facility");
    d_->menu->addAction(item->action());
  }
  if (d_->own_quit) {
    d_->menu->addSeparator();
    d_->menu->addAction(d_->own_quit.get());
  }
  d_->entries = entries;
}

std::unique_ptr<Timer> StatusBarQt::make_timer(std::function<void()> action, double interval_secs) {
  if (!(interval_secs > 0)) throw Error("ValueError", "timer interval must be positive");
  return std::make_unique<QtTimer>(std::move(action), interval_secs);
}

int StatusBarQt::alert(const std::string& title, const std::string& message, const std::string& ok,
                       const std::string& other) {
  QMessageBox box;
  box.setWindowTitle(qs(title));
  box.setText(qs(message));
  box.setTextFormat(Qt::PlainText);
  QPushButton* okb = box.addButton(qs(ok), QMessageBox::AcceptRole);
  if (!other.empty()) box.addButton(qs(other), QMessageBox::RejectRole);
  box.setDefaultButton(okb);
  bring_to_front(&box);
  box.exec();
  return box.clickedButton() == okb ? 1 : 0;
}

TextEntryResponse StatusBarQt::text_entry(const TextEntry& w) {
  QDialog dlg;
  dlg.setWindowTitle(qs(w.title));
  auto* layout = new QVBoxLayout(&dlg);

  auto* label = new QLabel(qs(w.message));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setFixedWidth(std::max(w.width, 340));
  // A long conversation scrolls instead of growing past the screen.
  const int max_h = 360;
  if (label->sizeHint().height() > max_h) {
    auto* scroll = new QScrollArea;
    scroll->setWidget(label);
    scroll->setFixedHeight(max_h);
    scroll->setFrameShape(QFrame::NoFrame);
    layout->addWidget(scroll);
    QTimer::singleShot(0, scroll, [scroll] { scroll->ensureVisible(0, scroll->widget()->height()); });
  } else {
    layout->addWidget(label);
  }

  auto* edit = new QPlainTextEdit;
  edit->setPlainText(qs(w.default_text));
  edit->setFixedSize(w.width, w.height);
  layout->addWidget(edit);

  auto* buttons = new QDialogButtonBox;
  QPushButton* okb = buttons->addButton(qs(w.ok), QDialogButtonBox::AcceptRole);
  buttons->addButton(qs(w.cancel), QDialogButtonBox::RejectRole);
  okb->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  layout->addWidget(buttons);

  edit->setFocus();
  bring_to_front(&dlg);
  int r = dlg.exec();
  return {r == QDialog::Accepted ? 1 : 0, edit->toPlainText().toStdString()};
}

int StatusBarQt::run() {
  return QApplication::exec();
}

void StatusBarQt::quit() {
  QCoreApplication::quit();
}

// Qt has no application-wide activation on X11; each dialog raises and activates itself.
void StatusBarQt::activate() {}

std::string StatusBarQt::why_hidden() {
  // Qt keeps watching for a tray and embeds the icon as soon as one appears.
  if (QSystemTrayIcon::isSystemTrayAvailable()) return {};
  return "no system tray on this desktop, so the menu cannot be shown (on GNOME, install the "
         "AppIndicator extension); the hot key works without it, the icon appears once a tray does";
}

QSystemTrayIcon* StatusBarQt::tray() const {
  return d_->tray.get();
}
QMenu* StatusBarQt::menu() const {
  return d_->menu.get();
}

std::unique_ptr<StatusBarApp> make_status_bar_app(const std::string& title, bool quit_item) {
  return std::make_unique<StatusBarQt>(title, quit_item);
}

}  // namespace platform
