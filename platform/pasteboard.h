// The general clipboard, plain text only.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The clipboard's text; nothing when it holds no text or cannot be read. Never throws and
  // never blocks for long.
  virtual std::optional<std::string> get() = 0;
  // Replaces the clipboard's content with `text` (UTF-8). Throws platform::Error when that fails.
  virtual void set(const std::string& text) = 0;
  // Puts `text` on the clipboard for a paste that follows at once. A platform may serve it from this
  // process, which is quicker to set up than `set`, but then it lasts only as long as the program
  // unless `keep` is called. Throws platform::Error when that fails.
  virtual void set_for_paste(const std::string& text) { set(text); }
  // Makes the text of the last `set_for_paste` outlive the program, if it is still on the clipboard.
  // Never throws.
  virtual void keep() noexcept {}
};

std::unique_ptr<Pasteboard> make_pasteboard();

}  // namespace platform
