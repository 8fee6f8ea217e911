// Every text of the interface, as UTF-8. Characters matter here: "⌥" is U+2325, the permission
// items and the German busy line use the en dash "–", every other dash between words is the em dash
// "—"; the busy lines use the typographic apostrophe "’", the contact and update texts the plain one.
#include "app/texts.h"

#include <array>
#include <utility>

#include "core/settings.h"

namespace dictate_app {
namespace {

using Entry = std::pair<const char*, const char*>;

struct LanguageTexts {
  const char* code;
  std::array<Entry, 10> menu;  // hint, lang, auto_enter, clean, perms, p_acc, p_inp, p_mic, quit, later
  const char* slow;
};

const LanguageTexts kMenu[] = {
    {"de",
     {{{"hint", "Diktat: ⌥ rechts gedrückt halten und sprechen"},
       {"lang", "Sprache"},
       {"auto_enter", "Auto-Enter nach Diktat"},
       {"clean", "Autokorrektur (saubere Sätze)"},
       {"perms", "Freigaben"},
       {"p_acc", "Bedienungshilfen – Einfügen"},
       {"p_inp", "Eingabeüberwachung – Taste"},
       {"p_mic", "Mikrofon – Einstellung öffnen"},
       {"quit", "Beenden"},
       {"later", "Später"}}},
     "Gerade ist viel los – einen Moment …"},
    {"en",
     {{{"hint", "Dictation: hold the right ⌥ key and speak"},
       {"lang", "Language"},
       {"auto_enter", "Auto-Enter after dictation"},
       {"clean", "Auto-correct (clean sentences)"},
       {"perms", "Permissions"},
       {"p_acc", "Accessibility – paste"},
       {"p_inp", "Input Monitoring – key"},
       {"p_mic", "Microphone – open settings"},
       {"quit", "Quit"},
       {"later", "Later"}}},
     "Hang on — we’re a bit busy …"},
    {"pl",
     {{{"hint", "Dyktowanie: przytrzymaj prawy ⌥ i mów"},
       {"lang", "Język"},
       {"auto_enter", "Auto-Enter po dyktowaniu"},
       {"clean", "Autokorekta (czyste zdania)"},
       {"perms", "Uprawnienia"},
       {"p_acc", "Dostępność – wklejanie"},
       {"p_inp", "Monitorowanie klawiatury"},
       {"p_mic", "Mikrofon – otwórz ustawienia"},
       {"quit", "Zakończ"},
       {"later", "Później"}}},
     "Chwila — teraz duży ruch …"},
    {"fr",
     {{{"hint", "Dictée : maintenez ⌥ droit et parlez"},
       {"lang", "Langue"},
       {"auto_enter", "Auto-Entrée après la dictée"},
       {"clean", "Correction auto (phrases nettes)"},
       {"perms", "Autorisations"},
       {"p_acc", "Accessibilité – coller"},
       {"p_inp", "Surveillance de saisie"},
       {"p_mic", "Microphone – ouvrir les réglages"},
       {"quit", "Quitter"},
       {"later", "Plus tard"}}},
     "Un instant — c’est un peu chargé …"},
    {"it",
     {{{"hint", "Dettatura: tieni premuto ⌥ destro e parla"},
       {"lang", "Lingua"},
       {"auto_enter", "Auto-Invio dopo la dettatura"},
       {"clean", "Correzione auto (frasi pulite)"},
       {"perms", "Autorizzazioni"},
       {"p_acc", "Accessibilità – incolla"},
       {"p_inp", "Monitoraggio input"},
       {"p_mic", "Microfono – apri impostazioni"},
       {"quit", "Esci"},
       {"later", "Più tardi"}}},
     "Un attimo — c’è un po’ di traffico …"},
    {"es",
     {{{"hint", "Dictado: mantén pulsado ⌥ derecho y habla"},
       {"lang", "Idioma"},
       {"auto_enter", "Auto-Enter tras dictado"},
       {"clean", "Autocorrección (frases limpias)"},
       {"perms", "Permisos"},
       {"p_acc", "Accesibilidad – pegar"},
       {"p_inp", "Monitoreo de entrada"},
       {"p_mic", "Micrófono – abrir ajustes"},
       {"quit", "Salir"},
       {"later", "Más tarde"}}},
     "Un momento — hay mucho movimiento …"},
};

// Contact and update texts: every language shows the English one but German, which has its own.
struct SharedText {
  const char* key;
  const char* english;
  const char* german;
};

const SharedText kShared[] = {
    {"contact", "Contact us", "Kontakt"},
    {"contact_new", "Contact us · new reply", "Kontakt · neue Antwort"},
    {"contact_title", "Contact Talvona", "Kontakt zu Talvona"},
    {"contact_prompt", "How can we help? Write below — we'll reply right here.",
     "Wie können wir helfen? Schreiben Sie unten — wir antworten hier."},
    {"contact_send", "Send", "Senden"},
    {"contact_close", "Close", "Schließen"},
    {"contact_sent", "Sent — we'll reply here. Check back in “Contact us”.",
     "Gesendet — wir antworten hier. Schauen Sie unter „Kontakt“ wieder rein."},
    {"contact_failed", "Couldn't send your message — please try again.",
     "Nachricht konnte nicht gesendet werden — bitte erneut versuchen."},
    {"contact_empty", "No messages yet — ask us anything!", "Noch keine Nachrichten — fragen Sie uns alles!"},
    {"you", "You", "Sie"},
    {"us", "Talvona", "Talvona"},
    {"up_to_date", "Talvona v{v} · up to date", "Talvona v{v} · aktuell"},
    {"update_to", "⬆︎ Update to v{v}", "⬆︎ Update auf v{v}"},
    {"update_title", "Update available", "Update verfügbar"},
    {"update_now", "Update now", "Jetzt aktualisieren"},
    {"update_failed", "Couldn't update automatically — we opened the download for you.",
     "Konnte nicht automatisch aktualisieren — wir haben den Download geöffnet."},
};

// The retry item, shown while a failed dictation's recording is kept; "{t}" is the newest one's
// length. "↻" is U+21BB.
const std::pair<const char*, const char*> kRetry[] = {
    {"de", "↻ Letztes Diktat erneut versuchen ({t})"}, {"en", "↻ Retry last dictation ({t})"},
    {"pl", "↻ Ponów ostatnie dyktowanie ({t})"},       {"fr", "↻ Réessayer la dernière dictée ({t})"},
    {"it", "↻ Riprova l’ultima dettatura ({t})"},      {"es", "↻ Reintentar el último dictado ({t})"},
};

// PC keyboards have no key marked "⌥": there the Option key of the texts is the Alt key.
void name_keys_for_this_platform([[maybe_unused]] TextTable& t) {
#ifndef __APPLE__
  constexpr std::string_view kOption = "⌥", kAlt = "Alt";
  for (auto& [code, texts] : t)
    for (auto& [key, text] : texts)
      for (auto at = text.find(kOption); at != std::string::npos; at = text.find(kOption, at + kAlt.size()))
        text.replace(at, kOption.size(), kAlt);
#endif
}

TextTable build_table() {
  TextTable t;
  // The menu texts and "later" of each language, then its busy line.
  for (const auto& lang : kMenu) {
    auto& texts = t[lang.code];
    for (const auto& [key, text] : lang.menu) texts.emplace(key, text);
  }
  for (const auto& lang : kMenu) t[lang.code].emplace("slow", lang.slow);
  for (const auto& [code, text] : kRetry) t[code].emplace("retry", text);
  // Contact and update texts: English wherever a language has none yet, then German's own.
  for (const auto& s : kShared)
    for (auto& [code, texts] : t) texts.emplace(s.key, s.english);
  for (const auto& s : kShared) t["de"][s.key] = s.german;
  name_keys_for_this_platform(t);
  return t;
}

constexpr std::string_view kBlanks = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

const TextTable T = build_table();

std::string _ui_of(std::string_view language_code) {
  const auto code = trim(language_code);
  if (T.find(code) != T.end()) return std::string(code);
  return "en";
}

std::string _ui() {
  return _ui_of(dictate_rt::LANGUAGE_CODE.get());
}

std::string _tr_in(std::string_view ui, std::string_view key) {
  if (const auto lang = T.find(ui); lang != T.end()) {
    if (const auto it = lang->second.find(key); it != lang->second.end() && !it->second.empty())
      return it->second;
  }
  const auto& english = T.find(std::string_view("en"))->second;
  if (const auto it = english.find(key); it != english.end()) return it->second;
  return std::string(key);
}

std::string _tr(std::string_view key) {
  return _tr_in(_ui(), key);
}

namespace {
std::string fill(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  for (std::size_t pos = 0;;) {
    const auto hit = text.find(placeholder, pos);
    out.append(text.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
    if (hit == std::string_view::npos) break;
    out.append(value);
    pos = hit + placeholder.size();
  }
  return out;
}
}  // namespace

std::string _with_version(std::string_view text, std::string_view version) {
  return fill(text, "{v}", version);
}

std::string _with_length(std::string_view text, std::string_view length) {
  return fill(text, "{t}", length);
}

}  // namespace dictate_app
