// A player that plays nothing: it records each file it was given (and the file's content at that
// moment), and the test decides when a playback ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_player.h"

namespace fakes {

class FakePlayback : public platform::Playback {
 public:
  explicit FakePlayback(std::function<void()> on_end) : on_end_(std::move(on_end)) {}
  bool running() override {
    std::lock_guard g(mu_);
    return running_;
  }
  void stop() override {
    {
      std::lock_guard g(mu_);
      ++stops_;
    }
    end();
  }
  // The playback ends by itself (the end of the file).
  void end() {
    std::function<void()> f;
    {
      std::lock_guard g(mu_);
      if (!running_) return;
      running_ = false;
      f = std::move(on_end_);
    }
    if (f) f();
  }
  int stops() {
    std::lock_guard g(mu_);
    return stops_;
  }

 private:
  std::mutex mu_;
  bool running_ = true;
  int stops_ = 0;
  std::function<void()> on_end_;
};

struct Played {
  std::filesystem::path file;
  std::string content;  // the file's bytes when the player started
  bool own_session;
  std::shared_ptr<FakePlayback> playback;
};

class FakeAudioPlayer : public platform::AudioPlayer {
 public:
  std::shared_ptr<platform::Playback> play(const std::filesystem::path& file, bool own_session,
                                           std::function<void()> on_end) override {
    std::lock_guard g(mu_);
    if (fail_) return nullptr;
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto p = std::make_shared<FakePlayback>(std::move(on_end));
    played_.push_back({file, std::move(content), own_session, p});
    return p;
  }
  std::vector<Played> played() {
    std::lock_guard g(mu_);
    return played_;
  }
  // Every later play() fails to start a player.
  void set_fail(bool fail) {
    std::lock_guard g(mu_);
    fail_ = fail;
  }
  // Ends every playback still running.
  void end_all() {
    for (auto& p : played()) p.playback->end();
  }

 private:
  std::mutex mu_;
  std::vector<Played> played_;
  bool fail_ = false;
};

}  // namespace fakes
