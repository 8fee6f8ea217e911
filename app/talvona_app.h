// The menu-bar application: the menu, its language choice and switches, the permission items, the
// support chat, Quit and the main-thread timers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/status_bar.h"

namespace dictate_app {

// The dictation languages of the language submenu: (label, code), the empty code detecting the
// language by itself. The labels are shown untranslated.
inline const std::vector<std::pair<std::string, std::string>> LANGS = {
    {"Auto-detect", ""}, {"English", "en"},   {"German", "de"},   {"French", "fr"},     {"Spanish", "es"},
    {"Italian", "it"},   {"Polish", "pl"},    {"Dutch", "nl"},    {"Portuguese", "pt"}, {"Turkish", "tr"},
    {"Russian", "ru"},   {"Ukrainian", "uk"}, {"Romanian", "ro"}, {"Czech", "cs"},      {"Croatian", "hr"},
    {"Greek", "el"},     {"Arabic", "ar"},
};

inline constexpr const char* MENU_TITLE = "🎙";
inline constexpr double PERM_PERIOD = 2.0;
inline constexpr double STATUS_PERIOD = 5.0;
inline constexpr double HUD_PERIOD = 0.05;

// The overlay as the menu drives it: made once by the application, then ticked on the main thread
// twenty times a second.
class Overlay {
 public:
  virtual ~Overlay() = default;
  virtual void tick() = 0;
};

// An update on offer: version, archive URL (may be empty) and release notes (may be empty).
struct UpdateOffer {
  std::string version;
  std::string url;
  std::string notes;
};

// The pieces the application is built from; the defaults are this platform's.
struct AppParts {
  // Makes the status-bar application (title, with the facility's own Quit item or not).
  std::function<std::unique_ptr<platform::StatusBarApp>(const std::string&, bool)> facility =
      platform::make_status_bar_app;
  // Makes the overlay; empty, or throwing, leaves the program without one.
  std::function<std::unique_ptr<Overlay>()> overlay;
  // The update loop, run on a detached thread; empty: no update loop.
  std::function<void()> update_loop;
};

class TalvonaApp {
 public:
  using Item = platform::MenuEntry;
  using Probe = std::function<std::optional<bool>()>;

  explicit TalvonaApp(AppParts parts = {});
  ~TalvonaApp();
  TalvonaApp(const TalvonaApp&) = delete;
  TalvonaApp& operator=(const TalvonaApp&) = delete;

  // Runs the main loop until Quit.
  int run();

  void _relabel();
  void _refresh_status();
  void _refresh_perms();
  void _pick_lang(platform::MenuItem& sender);
  void _toggle_clean(platform::MenuItem& sender);
  void _toggle_auto_enter(platform::MenuItem& sender);
  void _open_perm(const std::string& key, const std::string& anchor);
  void _open_contact();
  void _do_update();
  void _activate_app();

  platform::StatusBarApp& facility() { return *_app; }

  std::unique_ptr<platform::StatusBarApp> _app;
  Item _hint;
  Item _lang_parent;
  std::vector<std::pair<Item, std::string>> _lang_items;
  Item _clean;
  Item _auto_enter;
  Item _perm_parent;
  std::vector<std::tuple<Item, std::string, Probe>> _perm_items;
  Item _contact;
  Item _update;
  std::atomic<std::shared_ptr<const UpdateOffer>> _pending_update;
  std::optional<std::string> _update_check_for;
  Item _quit;
  std::unique_ptr<platform::Timer> _perm_timer;
  std::unique_ptr<platform::Timer> _status_timer;
  std::unique_ptr<platform::Timer> _hud_timer;
  std::unique_ptr<Overlay> _hud;
  // A support message whose sending failed, offered again at the next opening of the dialog.
  std::string _unsent;
};

}  // namespace dictate_app
