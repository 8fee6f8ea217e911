// The support chat: the whole conversation under a short prompt, and a field for a new message.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/talvona_app.h"
#include "app/texts.h"
#include "service/status.h"

namespace dictate_app {
namespace {

constexpr const char* SEPARATOR_LINE = "——————";

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// One line per message, "Label: body", the lines apart by an empty line.
std::string history(const nlohmann::json& thread) {
  std::string out;
  bool first = true;
  if (!thread.is_array()) return _tr("contact_empty");
  for (const auto& m : thread) {
    bool admin = false;
    std::string body;
    if (m.is_object()) {
      auto s = m.find("sender");
      admin = s != m.end() && s->is_string() && s->get<std::string>() == "admin";
      auto b = m.find("body");
      if (b != m.end() && b->is_string()) body = trim(b->get<std::string>());
    }
    if (!first) out += "\n\n";
    first = false;
    out += _tr(admin ? "us" : "you") + ": " + body;
  }
  return first ? _tr("contact_empty") : out;
}

}  // namespace

void TalvonaApp::_open_contact() {
  _activate_app();
  auto thread = device::contact_thread();
  _refresh_status();

  platform::TextEntry w;
  w.title = _tr("contact_title");
  w.message = _tr("contact_prompt") + "\n\n" + SEPARATOR_LINE + "\n" + history(thread);
  // A message that could not be sent is offered again.
  w.default_text = _unsent;
  w.ok = _tr("contact_send");
  w.cancel = _tr("contact_close");
  w.width = 340;
  w.height = 90;

  platform::TextEntryResponse r;
  try {
    r = _app->text_entry(w);
  } catch (...) {
    return;
  }
  if (!r.clicked) return;
  std::string text = trim(r.text);
  _unsent = text;
  if (text.empty()) return;

  bool delivered = device::contact_deliver(text).delivered;
  _activate_app();
  try {
    if (delivered) {
      _unsent.clear();
      _app->alert(_tr("contact_title"), _tr("contact_sent"), "OK");
    } else {
      _app->alert(_tr("contact_title"), _tr("contact_failed"), "OK");
    }
  } catch (...) {
  }
}

}  // namespace dictate_app
