// The menu's, dialogs' and overlay's words in the six interface languages, looked up by key.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace dictate_app {

// Text key -> text, for one interface language.
using TextMap = std::map<std::string, std::string, std::less<>>;
// Interface language code -> its texts.
using TextTable = std::map<std::string, TextMap, std::less<>>;

// The interface text table, keyed by "de", "en", "pl", "fr", "it" and "es". Built when the program
// loads and only read afterwards (do not use it from another file's static initialisers).
extern const TextTable T;

// The interface language for a dictation language code: the code without surrounding white space
// when the table has it (exact case), else "en".
std::string _ui_of(std::string_view language_code);
// The interface language of the live dictation language.
std::string _ui();

// The text for `key` in interface language `ui`: falls back to English when the language has no
// text (or an empty one) for it, and to the key itself when English has none either.
std::string _tr_in(std::string_view ui, std::string_view key);
// The text for `key` in the current interface language. Never fails.
std::string _tr(std::string_view key);

// `text` with every "{v}" replaced by `version` (the update item's texts).
std::string _with_version(std::string_view text, std::string_view version);
// `text` with every "{t}" replaced by `length` ("m:ss", the retry item's text).
std::string _with_length(std::string_view text, std::string_view length);

}  // namespace dictate_app
