// A key poster that records each press, with what the clipboard held at that moment when it is
// given a way to look.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/key_poster.h"

namespace fakes {

struct KeyPress {
  int keycode;
  bool command;
  std::optional<std::string> clipboard;  // the clipboard's text when the press went out
};

class FakeKeyPoster : public platform::KeyPoster {
 public:
  // `clipboard`: read at each press (for example the fake pasteboard's content).
  explicit FakeKeyPoster(std::function<std::optional<std::string>()> clipboard = {})
      : clipboard_(std::move(clipboard)) {}

  void post(int keycode, bool command) override {
    std::function<void(int, bool)> hook;
    {
      std::lock_guard g(mu_);
      if (fail_) throw platform::Error("PermissionError", "not trusted for Accessibility");
      hook = on_post_;
    }
    std::optional<std::string> clip = clipboard_ ? clipboard_() : std::nullopt;
    if (hook) hook(keycode, command);
    std::lock_guard g(mu_);
    presses_.push_back({keycode, command, std::move(clip)});
  }

  // Every later press fails as when the process may not post keys.
  void set_fail(bool fail) {
    std::lock_guard g(mu_);
    fail_ = fail;
  }
  // Called on each press, on the posting thread.
  void set_on_post(std::function<void(int, bool)> hook) {
    std::lock_guard g(mu_);
    on_post_ = std::move(hook);
  }
  std::vector<KeyPress> presses() {
    std::lock_guard g(mu_);
    return presses_;
  }
  void clear_record() {
    std::lock_guard g(mu_);
    presses_.clear();
  }

 private:
  std::mutex mu_;
  std::function<std::optional<std::string>()> clipboard_;
  std::function<void(int, bool)> on_post_;
  std::vector<KeyPress> presses_;
  bool fail_ = false;
};

}  // namespace fakes
