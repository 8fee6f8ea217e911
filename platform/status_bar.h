// The status-bar application: a title in the menu bar (or the tray), its menu, repeating timers on
// the main thread and the modal dialogs of the program. No toolkit type appears here. Linux: a Qt 6
// tray icon (platform/qt/); macOS: an NSStatusItem with an NSMenu, NSTimers and NSAlerts
// (platform/mac/status_bar_mac.mm); the tests: a fake.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One entry of the menu. Items are made by the application; a null item in a menu stands for a
// separator. Every operation runs on the main thread.
class MenuItem {
 public:
  // Called on the main thread with the item that was clicked.
  using Action = std::function<void(MenuItem&)>;

  virtual ~MenuItem() = default;
  virtual std::string title() const = 0;
  virtual void set_title(const std::string& title) = 0;
  // 1 shows a check mark, 0 none.
  virtual int state() const = 0;
  virtual void set_state(int state) = 0;
  // Adds a child, which turns the item into a submenu.
  virtual void add(std::shared_ptr<MenuItem> child) = 0;
};

using MenuEntry = std::shared_ptr<MenuItem>;  // null: a separator

// A repeating timer; its action runs on the main thread once it is started, also while the menu
// is open.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// What a modal text-entry window shows.
struct TextEntry {
  std::string title;
  std::string message;
  std::string default_text;
  std::string ok;
  std::string cancel;
  int width = 340;  // entry field, in points
  int height = 90;
};

// Its answer: `clicked` is non-zero for the OK button and 0 for the cancel button (closing the
// window counts as cancel); `text` is what the entry field held.
struct TextEntryResponse {
  int clicked = 0;
  std::string text;
};

class StatusBarApp {
 public:
  virtual ~StatusBarApp() = default;

  virtual MenuEntry make_item(const std::string& title, MenuItem::Action action = {}) = 0;
  // Replaces the whole menu; a null entry is a separator.
  virtual void set_menu(const std::vector<MenuEntry>& entries) = 0;
  virtual std::unique_ptr<Timer> make_timer(std::function<void()> action, double interval_secs) = 0;

  // A modal alert. With `other` empty it has the one button `ok`. Returns 1 when `ok` was pressed,
  // 0 for `other` (or when the alert was closed otherwise). Throws when it cannot be shown.
  virtual int alert(const std::string& title, const std::string& message, const std::string& ok,
                    const std::string& other = {}) = 0;
  // A modal text-entry window. Throws when it cannot be shown.
  virtual TextEntryResponse text_entry(const TextEntry& window) = 0;

  // Runs the main loop until quit() is called; returns the exit code.
  virtual int run() = 0;
  virtual void quit() = 0;
  // Brings the program to the front (before a modal dialog).
  virtual void activate() = 0;
  // Why the title cannot be seen now (the desktop has no place for it), empty when it can. A
  // facility that can wait for such a place shows the title once it appears.
  virtual std::string why_hidden() { return {}; }
};

// The application of this platform, titled `title` in the menu bar; with `quit_item` false the
// facility adds no Quit item of its own. Must be called on the main thread.
std::unique_ptr<StatusBarApp> make_status_bar_app(const std::string& title, bool quit_item);

}  // namespace platform
