// A microphone that the test feeds by hand: each feed() is one block delivered at once on the
// calling thread, so a test decides exactly how much audio a dictation records.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/audio_input.h"

namespace fakes {

class FedAudioInput : public platform::AudioInput {
 public:
  void open(int /*sample_rate*/, Callback cb) override {
    std::lock_guard g(mu_);
    cb_ = std::move(cb);
    ++opens_;
  }
  void close() noexcept override {
    std::lock_guard g(mu_);
    if (cb_) ++closes_;
    cb_ = nullptr;
  }
  // Delivers one block; false when no stream is open.
  bool feed(const std::vector<std::int16_t>& block) {
    std::lock_guard g(mu_);
    if (!cb_) return false;
    cb_(block.data(), block.size());
    return true;
  }
  bool is_open() {
    std::lock_guard g(mu_);
    return static_cast<bool>(cb_);
  }
  int opens() {
    std::lock_guard g(mu_);
    return opens_;
  }
  int closes() {
    std::lock_guard g(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  Callback cb_;
  int opens_ = 0;
  int closes_ = 0;
};

}  // namespace fakes
