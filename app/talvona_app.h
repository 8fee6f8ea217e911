// The menu-bar application: the menu, its language choice and switches, the permission items, the
// support chat, Quit and the main-thread timers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/status_bar.h"
#include "update/updater.h"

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
// How often the menu follows a running install.
inline constexpr double INSTALL_PERIOD = 0.2;
// Between two update checks while nothing is on offer.
inline constexpr std::chrono::seconds UPDATE_PERIOD{10800};

// The overlay as the menu drives it: made once by the application, then ticked on the main thread
// twenty times a second.
class Overlay {
 public:
  virtual ~Overlay() = default;
  virtual void tick() = 0;
};

// An update on offer: version, archive URL (may be empty) and release notes (may be empty).
using UpdateOffer = updater::Offer;

// The update on offer, or null: one whole value, replaced at once. The update threads hold it too,
// so that it outlives the application they were started by.
class PendingUpdate {
 public:
  std::shared_ptr<const UpdateOffer> load() const {
    std::lock_guard lock(m_);
    return offer_;
  }
  void store(std::shared_ptr<const UpdateOffer> offer) {
    std::lock_guard lock(m_);
    offer_ = std::move(offer);
  }

 private:
  mutable std::mutex m_;
  std::shared_ptr<const UpdateOffer> offer_;
};

// Asks the version endpoint for an offer (blocking); null when there is none.
using UpdateCheck = std::function<std::shared_ptr<const UpdateOffer>()>;
// Installs an offer, reporting the download's progress; true when the program must quit now.
using UpdateInstall = std::function<bool(const UpdateOffer&, updater::Progress)>;

// One install running on its own thread, watched from the main thread.
struct InstallJob {
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> done{false};
  std::atomic<bool> ok{false};
};

// The pieces the application is built from; the defaults are this platform's.
struct AppParts {
  // Makes the status-bar application (title, with the facility's own Quit item or not).
  std::function<std::unique_ptr<platform::StatusBarApp>(const std::string&, bool)> facility =
      platform::make_status_bar_app;
  // Makes the overlay; empty, or throwing, leaves the program without one.
  std::function<std::unique_ptr<Overlay>()> overlay;
  // The update loop, run on a detached thread; empty: the application's own when `update_checks`
  // is set, else none.
  std::function<void()> update_loop;
  bool update_checks = false;
  // The version check and the installer; empty: the updater's.
  UpdateCheck update_check;
  UpdateInstall update_install;
  // How the update loop waits between checks.
  std::function<void(std::chrono::seconds)> update_sleep;
  // Starts the retry of the newest kept recording on the worker; empty: the core's start_retry.
  std::function<bool()> retry;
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
  // The retry item: shown directly above the update item while a recording is kept, titled with
  // the newest one's length. Follows the kept recordings whenever it runs.
  void _refresh_retry();
  void _do_retry();
  // The menu's entries: the 13 of the menu table, with the retry item before the update item while
  // it is shown.
  std::vector<Item> _menu_entries() const;
  // The update loop and one detail fetch, over what the update threads share.
  static void _check_update_loop(std::shared_ptr<PendingUpdate> pending, UpdateCheck check,
                                 std::function<void(std::chrono::seconds)> sleep);
  static void _fetch_update_details(std::shared_ptr<PendingUpdate> pending, UpdateCheck check);
  // Main thread: follows a running install and ends it (quit, or the failure alert).
  void _watch_install();
  void _finish_update(bool started);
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
  Item _retry;
  bool _retry_shown = false;
  std::uint64_t _retry_seen = 0;  // the kept recordings' generation at the last look
  std::function<bool()> _retry_start;
  std::shared_ptr<PendingUpdate> _pending_update = std::make_shared<PendingUpdate>();
  std::optional<std::string> _update_check_for;
  UpdateCheck _update_check;
  UpdateInstall _update_install;
  std::shared_ptr<InstallJob> _install_job;  // while an install runs
  std::unique_ptr<platform::Timer> _install_timer;
  Item _quit;
  std::unique_ptr<platform::Timer> _perm_timer;
  std::unique_ptr<platform::Timer> _status_timer;
  std::unique_ptr<platform::Timer> _hud_timer;
  std::unique_ptr<Overlay> _hud;
  // A support message whose sending failed, offered again at the next opening of the dialog.
  std::string _unsent;
};

}  // namespace dictate_app
