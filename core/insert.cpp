#include "core/insert.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "platform/error.h"
#include "platform/key_poster.h"
#include "platform/pasteboard.h"

namespace dictate_rt {
namespace {

std::mutex g_mu;
std::shared_ptr<platform::Pasteboard> g_pasteboard;
std::shared_ptr<platform::KeyPoster> g_key_poster;
std::function<void(double)> g_sleeper;

std::shared_ptr<platform::Pasteboard> pasteboard() {
  std::lock_guard g(g_mu);
  if (!g_pasteboard) g_pasteboard = platform::make_pasteboard();
  return g_pasteboard;
}

std::shared_ptr<platform::KeyPoster> key_poster() {
  std::lock_guard g(g_mu);
  if (!g_key_poster) g_key_poster = platform::make_key_poster();
  return g_key_poster;
}

}  // namespace

void set_pasteboard(std::shared_ptr<platform::Pasteboard> pb) {
  std::lock_guard g(g_mu);
  g_pasteboard = std::move(pb);
}

void set_key_poster(std::shared_ptr<platform::KeyPoster> kp) {
  std::lock_guard g(g_mu);
  g_key_poster = std::move(kp);
}

void warm_key_poster() {
  try {
    key_poster();
  } catch (...) {
    // the first paste tries again
  }
}

void set_sleeper(std::function<void(double)> sleeper) {
  std::lock_guard g(g_mu);
  g_sleeper = std::move(sleeper);
}

void _sleep(double secs) {
  std::function<void(double)> s;
  {
    std::lock_guard g(g_mu);
    s = g_sleeper;
  }
  if (s)
    s(secs);
  else
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
}

std::optional<std::string> _pb_get() {
  try {
    return pasteboard()->get();
  } catch (...) {
    return std::nullopt;
  }
}

void _pb_set(const std::string& text) {
  pasteboard()->set(text);
}

bool _cg_key(int keycode, bool command) {
  try {
    key_poster()->post(keycode, command);
    return true;
  } catch (const std::exception& e) {
    log_warning("cg key failed: " + platform::kind_of(e) + ": " + e.what());
    return false;
  }
}

bool inject_text(const std::string& text) {
  std::optional<std::string> saved;
  if (RESTORE_CLIPBOARD.load()) saved = _pb_get();
  auto pb = pasteboard();
  try {
    pb->set_for_paste(text);
  } catch (const std::exception& e) {
    throw ClipboardSetError(platform::kind_of(e), e.what());
  }
  _sleep(PASTE_SETTLE_SECS);
  // A paste that did not go out leaves the text on the clipboard, for the user to paste by hand.
  if (!_cg_key(KC_V, true)) {
    pb->keep();
    return false;
  }
  if (!saved) {
    pb->keep();  // the text stays the clipboard's content
    return true;
  }
  _sleep(PASTE_RESTORE_SECS);
  _pb_set(*saved);
  return true;
}

}  // namespace dictate_rt
