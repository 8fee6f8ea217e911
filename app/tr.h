// The interface texts in the interface language, which follows the live dictation language.
#pragma once

#include <string>
#include <string_view>

#include "app/texts.h"
#include "core/settings.h"

namespace dictate_app {

// The interface language: the dictation language when it has a text table, else "en".
inline std::string _ui() {
  return _ui_of(dictate_rt::LANGUAGE_CODE.get());
}
// The text for `key` in the interface language; never fails.
inline std::string _tr(std::string_view key) {
  return _tr_in(_ui(), key);
}

}  // namespace dictate_app
