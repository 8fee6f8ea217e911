// The status-bar application on Qt 6 Widgets: a tray icon with the title drawn into it, a QMenu,
// QTimers and modal Qt dialogs. Every object lives on the main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/status_bar.h"

class QMenu;
class QSystemTrayIcon;

namespace platform {

// In a Wayland session, points Qt at its X11 platform (XWayland), where the pill can place itself
// and stay on top, unless the user chose a platform (QT_QPA_PLATFORM). Takes effect only before the
// application object exists.
void prefer_x11_platform();

class StatusBarQt final : public StatusBarApp {
 public:
  StatusBarQt(const std::string& title, bool quit_item);
  ~StatusBarQt() override;

  MenuEntry make_item(const std::string& title, MenuItem::Action action = {}) override;
  void set_menu(const std::vector<MenuEntry>& entries) override;
  std::unique_ptr<Timer> make_timer(std::function<void()> action, double interval_secs) override;
  int alert(const std::string& title, const std::string& message, const std::string& ok,
            const std::string& other = {}) override;
  TextEntryResponse text_entry(const TextEntry& window) override;
  int run() override;
  void quit() override;
  void activate() override;
  std::string why_hidden() override;

  // For tests and screenshots: the tray icon and its menu.
  QSystemTrayIcon* tray() const;
  QMenu* menu() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace platform
