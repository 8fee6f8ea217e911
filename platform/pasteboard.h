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
};

std::unique_ptr<Pasteboard> make_pasteboard();

}  // namespace platform
