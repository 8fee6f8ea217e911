#include "app/talvona_app.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/permissions.h"
#include "app/texts.h"
#include "core/log.h"
#include "core/recordings.h"
#include "core/settings.h"
#include "service/status.h"
#include "update/updater.h"

namespace dictate_app {
namespace {

// A failure in an optional step leaves the rest of the application running.
template <class F>
void optional_step(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

// The status's "app_version" as text: a number as its decimal text, anything else empty.
std::string _reported_version(const nlohmann::json& status) {
  if (!status.is_object()) return {};
  auto it = status.find("app_version");
  if (it == status.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number() && *it != 0) return it->dump();
  return {};
}

// What the update item adds while an install downloads: the share done, or the size so far when
// the server announced none.
std::string _install_progress(const InstallJob* job) {
  if (!job) return {};
  std::uint64_t got = job->received.load(), total = job->total.load();
  char buf[48];
  if (total > 0)
    std::snprintf(buf, sizeof buf, " — %d%%",
                  static_cast<int>(std::min<std::uint64_t>(got, total) * 100 / total));
  else
    std::snprintf(buf, sizeof buf, " — %.1f MB", static_cast<double>(got) / 1e6);
  return buf;
}

}  // namespace

TalvonaApp::TalvonaApp(AppParts parts) {
  // 1. The application, titled with the microphone sign, without a Quit item of its own.
  _app = parts.facility(MENU_TITLE, false);
  auto& app = *_app;
  // Without a place for the title there is no menu and no Quit: say why, where the user looks.
  optional_step([&] {
    std::string why = app.why_hidden();
    if (why.empty()) return;
    dictate_rt::log_warning("Menu: " + why);
    std::fprintf(stderr, "talvona: %s\n", why.c_str());
  });

  // 2. The usage hint.
  _hint = app.make_item("");

  // 3. The language submenu, the current language ticked.
  _lang_parent = app.make_item("");
  const std::string lang = dictate_rt::LANGUAGE_CODE.get();
  for (const auto& [label, code] : LANGS) {
    auto item = app.make_item(label, [this](platform::MenuItem& sender) { _pick_lang(sender); });
    item->set_state(lang == code ? 1 : 0);
    _lang_parent->add(item);
    _lang_items.emplace_back(item, code);
  }

  // 4. The two switches.
  _clean = app.make_item("", [this](platform::MenuItem& sender) { _toggle_clean(sender); });
  _clean->set_state(dictate_rt::CLEAN_ON.load() ? 1 : 0);
  _auto_enter = app.make_item("", [this](platform::MenuItem& sender) { _toggle_auto_enter(sender); });
  _auto_enter->set_state(dictate_rt::AUTO_ENTER.load() ? 1 : 0);

  // 5. The permissions submenu; the first refresh replaces the key titles.
  _perm_parent = app.make_item("");
  for (const auto& [key, anchor] : PERM_ANCHORS) {
    Probe probe;
    if (key == "p_acc") probe = _acc_ok;
    if (key == "p_inp") probe = _input_ok;
    auto item = app.make_item(
        key, [this, key = key, anchor = anchor](platform::MenuItem&) { _open_perm(key, anchor); });
    _perm_parent->add(item);
    _perm_items.emplace_back(item, key, probe);
  }

  // 6. Contact and update.
  _contact = app.make_item("", [this](platform::MenuItem&) { _open_contact(); });
  _update = app.make_item("", [this](platform::MenuItem&) { _do_update(); });
  _retry = app.make_item("", [this](platform::MenuItem&) { _do_retry(); });
  _retry_start = parts.retry ? parts.retry : [] { return dictate_rt::start_retry(); };
  _pending_update->store(nullptr);
  _update_check_for.reset();
  _update_check = parts.update_check ? parts.update_check : [] {
    auto offer = updater::check(device::APP_VERSION);
    return offer ? std::make_shared<const UpdateOffer>(std::move(*offer)) : nullptr;
  };
  _update_install =
      parts.update_install ? parts.update_install : [](const UpdateOffer& offer, updater::Progress p) {
        auto how = updater::install_for(offer);
        how.progress = std::move(p);
        return updater::apply_update(offer.url, how);
      };

  // 7. Quit.
  _quit = app.make_item("", [this](platform::MenuItem&) { _app->quit(); });

  // 8. The menu; null entries are separators. The first refresh adds the retry item when a
  // recording is kept.
  app.set_menu(_menu_entries());

  // 9. Every title before the first timer fires.
  _relabel();

  // 10.-13. Optional, each on its own.
  optional_step([&] {
    _perm_timer = app.make_timer([this] { _refresh_perms(); }, PERM_PERIOD);
    _perm_timer->start();
  });
  optional_step([&] {
    _status_timer = app.make_timer([this] { _refresh_status(); }, STATUS_PERIOD);
    _status_timer->start();
  });
  optional_step([&] {
    if (parts.update_loop) {
      std::thread(parts.update_loop).detach();
    } else if (parts.update_checks) {
      auto sleep = parts.update_sleep ? parts.update_sleep
                                      : [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
      std::thread(_check_update_loop, _pending_update, _update_check, std::move(sleep)).detach();
    }
  });
  _hud.reset();
  optional_step([&] {
    if (!parts.overlay) return;
    auto hud = parts.overlay();
    if (!hud) return;
    auto timer = app.make_timer(
        [this] {
          if (_hud) _hud->tick();
          // A dictation kept or removed a recording: the retry item follows at once.
          if (dictate_rt::recordings_generation() != _retry_seen) _refresh_retry();
        },
        HUD_PERIOD);
    _hud = std::move(hud);
    timer->start();
    _hud_timer = std::move(timer);
  });
}

TalvonaApp::~TalvonaApp() {
  for (auto* t : {&_perm_timer, &_status_timer, &_hud_timer, &_install_timer})
    if (*t) optional_step([&] { (*t)->stop(); });
}

int TalvonaApp::run() {
  return _app->run();
}

void TalvonaApp::_relabel() {
  _hint->set_title(_tr("hint"));
  _lang_parent->set_title(_tr("lang"));
  _clean->set_title(_tr("clean"));
  _auto_enter->set_title(_tr("auto_enter"));
  _perm_parent->set_title(_tr("perms"));
  _contact->set_title(_tr("contact"));
  _quit->set_title(_tr("quit"));
  _refresh_status();
  _refresh_perms();
}

void TalvonaApp::_refresh_status() {
  try {
    _contact->set_title(_tr(device::contact_unread() > 0 ? "contact_new" : "contact"));
    if (!_pending_update->load()) {
      // One detail fetch per newer reported number, however often the poll repeats it.
      std::string reported = _reported_version(*device::server_status());
      if (!reported.empty() && updater::_vtuple(reported) > updater::_vtuple(device::APP_VERSION) &&
          _update_check_for != reported) {
        _update_check_for = reported;
        std::thread(_fetch_update_details, _pending_update, _update_check).detach();
      }
    }
    auto offer = _pending_update->load();
    if (offer)
      _update->set_title(_with_version(_tr("update_to"), offer->version) +
                         _install_progress(_install_job.get()));
    else
      _update->set_title(_with_version(_tr("up_to_date"), device::APP_VERSION));
  } catch (...) {
  }
  _refresh_retry();
}

std::vector<TalvonaApp::Item> TalvonaApp::_menu_entries() const {
  std::vector<Item> entries{_hint,   nullptr,      _lang_parent, nullptr,  _clean, _auto_enter,
                            nullptr, _perm_parent, nullptr,      _contact, nullptr};
  if (_retry_shown) entries.push_back(_retry);
  entries.push_back(_update);
  entries.push_back(_quit);
  return entries;
}

void TalvonaApp::_refresh_retry() {
  try {
    // Read before the listing: a change during it is seen at the next look.
    _retry_seen = dictate_rt::recordings_generation();
    const auto kept = dictate_rt::kept_recordings();
    const bool show = !kept.empty();
    if (show) _retry->set_title(_with_length(_tr("retry"), dictate_rt::minutes_seconds(kept.front().secs)));
    if (show != _retry_shown) {
      _retry_shown = show;
      try {
        _app->set_menu(_menu_entries());
      } catch (...) {
        _retry_shown = !show;  // the menu stayed as it was
        throw;
      }
    }
  } catch (...) {
  }
}

void TalvonaApp::_do_retry() {
  // The retry runs on the worker; the menu only starts it.
  optional_step([&] { _retry_start(); });
}

void TalvonaApp::_refresh_perms() {
  for (auto& [item, key, probe] : _perm_items) {
    std::string base = _tr(key);
    std::string mark;
    if (!probe) {
      mark = "🎤";
    } else {
      std::optional<bool> ok;
      try {
        ok = probe();
      } catch (...) {
        ok.reset();
      }
      mark = !ok ? "•" : (*ok ? "✅" : "❌");
    }
    optional_step([&] { item->set_title(mark + "  " + base); });
  }
}

void TalvonaApp::_open_perm(const std::string& key, const std::string& anchor) {
  // Where the system has no place to grant a permission, the user learns what is missing instead
  // of a click that does nothing.
  std::string advice = _pane_advice(anchor);
  if (advice.empty()) {
    _open_pane(anchor);
    return;
  }
  _activate_app();
  optional_step([&] { _app->alert(_tr(key), advice, "OK"); });
}

void TalvonaApp::_pick_lang(platform::MenuItem& sender) {
  // Titles are compared, not identities: the labels are distinct.
  const std::string chosen = sender.title();
  for (auto& [item, code] : _lang_items) {
    bool on = item->title() == chosen;
    item->set_state(on ? 1 : 0);
    if (on) dictate_rt::set_language(code);
  }
  _relabel();
}

void TalvonaApp::_toggle_clean(platform::MenuItem& sender) {
  // The live value decides, not the check mark.
  bool on = !dictate_rt::CLEAN_ON.load();
  dictate_rt::set_clean(on);
  sender.set_state(on ? 1 : 0);
}

void TalvonaApp::_toggle_auto_enter(platform::MenuItem& sender) {
  bool on = !dictate_rt::AUTO_ENTER.load();
  dictate_rt::set_auto_enter(on);
  sender.set_state(on ? 1 : 0);
}

void TalvonaApp::_check_update_loop(std::shared_ptr<PendingUpdate> pending, UpdateCheck check,
                                    std::function<void(std::chrono::seconds)> sleep) {
  for (;;) {
    // Once an offer is known the loop only sleeps.
    optional_step([&] {
      if (!pending->load()) pending->store(check());
    });
    sleep(UPDATE_PERIOD);
  }
}

void TalvonaApp::_fetch_update_details(std::shared_ptr<PendingUpdate> pending, UpdateCheck check) {
  // The offer is what the version endpoint reports, not the status's number.
  optional_step([&] { pending->store(check()); });
}

void TalvonaApp::_do_update() {
  auto offer = _pending_update->load();
  // Up to date the item only informs; while an install runs a click changes nothing.
  if (!offer || _install_job) return;
  _activate_app();
  int answer = 0;
  try {
    answer = _app->alert(_tr("update_title"), offer->notes.empty() ? "v" + offer->version : offer->notes,
                         _tr("update_now"), _tr("later"));
  } catch (...) {
    return;
  }
  if (answer != 1) return;

  // The download can take minutes: it runs on a thread of its own while the item shows how far it
  // got, and the main thread takes the outcome back for the alert or the quit.
  // One timer for every attempt, made at the first: started with an install, stopped at its end.
  if (!_install_timer)
    optional_step([&] { _install_timer = _app->make_timer([this] { _watch_install(); }, INSTALL_PERIOD); });
  if (!_install_timer) {
    bool started = false;
    optional_step([&] { started = _update_install(*offer, {}); });
    _finish_update(started);
    return;
  }
  auto job = std::make_shared<InstallJob>();
  auto progress = [job](std::uint64_t received, std::uint64_t total) {
    job->received.store(received);
    job->total.store(total);
  };
  std::thread([job, install = _update_install, offer, progress] {
    bool started = false;
    try {
      started = install(*offer, progress);
    } catch (...) {
    }
    job->ok.store(started);
    job->done.store(true);
  }).detach();
  _install_job = job;
  optional_step([&] { _install_timer->start(); });
  _refresh_status();
}

void TalvonaApp::_watch_install() {
  auto job = _install_job;
  if (!job) return;
  if (!job->done.load()) {
    _refresh_status();
    return;
  }
  // Stopped, not destroyed: this runs inside the timer's own action.
  optional_step([&] { _install_timer->stop(); });
  _install_job.reset();
  _finish_update(job->ok.load());
}

void TalvonaApp::_finish_update(bool started) {
  if (started) {
    // The swap script waits for this process to end.
    _app->quit();
    return;
  }
  _activate_app();
  optional_step([&] { _app->alert(_tr("update_title"), _tr("update_failed"), "OK"); });
  // The offer stays: the item offers the update again.
  _refresh_status();
}

void TalvonaApp::_activate_app() {
  optional_step([&] { _app->activate(); });
}

}  // namespace dictate_app
