#include "app/talvona_app.h"

#include <cstdio>
#include <thread>

#include "app/permissions.h"
#include "app/texts.h"
#include "core/log.h"
#include "core/settings.h"
#include "service/status.h"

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
  _pending_update.store(nullptr);
  _update_check_for.reset();

  // 7. Quit.
  _quit = app.make_item("", [this](platform::MenuItem&) { _app->quit(); });

  // 8. The menu; null entries are separators.
  app.set_menu({_hint, nullptr, _lang_parent, nullptr, _clean, _auto_enter, nullptr, _perm_parent, nullptr,
                _contact, nullptr, _update, _quit});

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
    if (parts.update_loop) std::thread(parts.update_loop).detach();
  });
  _hud.reset();
  optional_step([&] {
    if (!parts.overlay) return;
    auto hud = parts.overlay();
    if (!hud) return;
    auto timer = app.make_timer(
        [this] {
          if (_hud) _hud->tick();
        },
        HUD_PERIOD);
    _hud = std::move(hud);
    timer->start();
    _hud_timer = std::move(timer);
  });
}

TalvonaApp::~TalvonaApp() {
  for (auto* t : {&_perm_timer, &_status_timer, &_hud_timer})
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
    // The update branch (detail fetch for a newer reported version) comes with the update flow.
    auto offer = _pending_update.load();
    if (offer)
      _update->set_title(_with_version(_tr("update_to"), offer->version));
    else
      _update->set_title(_with_version(_tr("up_to_date"), device::APP_VERSION));
  } catch (...) {
  }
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

// Comes with the update flow; up to date, the item only informs.
void TalvonaApp::_do_update() {}

void TalvonaApp::_activate_app() {
  optional_step([&] { _app->activate(); });
}

}  // namespace dictate_app
