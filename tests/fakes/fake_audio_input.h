// A microphone that delivers given PCM in blocks on a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_input.h"
#include "platform/error.h"

namespace fakes {

class FakeAudioInput : public platform::AudioInput {
 public:
  // `frames_per_block` samples per callback, one callback every `interval` (zero: as fast as possible).
  // After the given PCM runs out it delivers silence, like a real device.
  explicit FakeAudioInput(std::vector<std::int16_t> pcm = {}, std::size_t frames_per_block = 512,
                          std::chrono::microseconds interval = std::chrono::microseconds(32000))
      : pcm_(std::move(pcm)), block_(frames_per_block), interval_(interval) {}
  ~FakeAudioInput() override { close(); }

  void fail_next_opens(int n) { fail_opens_ = n; }
  int opens() const { return opens_; }
  int closes() const { return closes_; }
  bool is_open() const { return running_; }
  std::size_t delivered_frames() const { return delivered_; }

  void open(int sample_rate, Callback cb) override {
    if (fail_opens_ > 0) {
      --fail_opens_;
      throw platform::Error("PortAudioError", "Error querying device -1");
    }
    close();
    rate_ = sample_rate;
    ++opens_;
    running_ = true;
    thread_ = std::thread([this, cb = std::move(cb)] {
      std::vector<std::int16_t> block(block_);
      std::size_t pos = 0;
      auto next = std::chrono::steady_clock::now();
      while (running_) {
        for (std::size_t i = 0; i < block_; ++i) block[i] = pos + i < pcm_.size() ? pcm_[pos + i] : 0;
        pos += block_;
        cb(block.data(), block_);
        delivered_ += block_;
        if (interval_.count() > 0) {
          next += interval_;
          std::this_thread::sleep_until(next);
        }
      }
    });
  }

  void close() noexcept override {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
      ++closes_;
    }
  }

 private:
  std::vector<std::int16_t> pcm_;
  std::size_t block_;
  std::chrono::microseconds interval_;
  int rate_ = 0;
  std::atomic<int> fail_opens_{0};
  std::atomic<int> opens_{0};
  std::atomic<int> closes_{0};
  std::atomic<bool> running_{false};
  std::atomic<std::size_t> delivered_{0};
  std::thread thread_;
};

}  // namespace fakes
