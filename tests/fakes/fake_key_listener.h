// A global key listener whose key events the test injects.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/key_listener.h"

namespace fakes {

class FakeKeyListener final : public platform::KeyListener {
 public:
  // What became of the listener, readable after the listener itself is gone.
  struct Record {
    std::atomic<bool> started{false};
    std::atomic<bool> stopped{false};
  };

  explicit FakeKeyListener(std::shared_ptr<Record> r = std::make_shared<Record>()) : record(std::move(r)) {}

  bool start(Callback on_press, Callback on_release) override {
    std::lock_guard g(m_);
    press_ = std::move(on_press);
    release_ = std::move(on_release);
    record->started = true;
    return can_listen;
  }
  void stop() override {
    std::lock_guard g(m_);
    press_ = nullptr;
    release_ = nullptr;
    record->stopped = true;
  }
  // As the listener's own thread would: the callbacks of a key going down and up.
  void press(platform::Key k) {
    std::lock_guard g(m_);
    if (press_) press_(k);
  }
  void release(platform::Key k) {
    std::lock_guard g(m_);
    if (release_) release_(k);
  }

  bool can_listen = true;
  std::shared_ptr<Record> record;

 private:
  std::mutex m_;
  Callback press_, release_;
};

}  // namespace fakes
