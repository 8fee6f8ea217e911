// A running worker with a fake microphone, fake sounds and a clock the test moves.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/controller.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/worker.h"
#include "fakes/fake_audio_input.h"
#include "fakes/fake_sounds.h"
#include "fakes/wait.h"

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dictations that reach the transcription step stay on this machine: no realtime token, a
    // service origin where nobody listens, and a home folder of the test's own for the device file.
    ::setenv("TALVONA_TOKEN_URL", "", 1);
    ::setenv("TALVONA_SERVICE_ORIGIN", "http://127.0.0.1:1", 1);
    static const std::string home = [] {
      auto dir = std::filesystem::temp_directory_path() / ("talvona-core-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir);
      return dir.string();
    }();
    ::setenv("HOME", home.c_str(), 1);
    dictate_rt::set_config_path("/nonexistent/talvona-test/config");
    dictate_rt::load_config();
    clock_ = 1000.0;
    dictate_rt::set_clock([this] { return clock_.load(); });
    audio_ = std::make_shared<fakes::FakeAudioInput>(std::vector<std::int16_t>{}, 512,
                                                     std::chrono::microseconds(32000));
    sounds_ = std::make_shared<fakes::FakeSounds>();
    dictate_rt::set_audio_input(audio_);
    dictate_rt::set_sounds(sounds_);
    dictate_rt::log_capture_start();
    if (start_worker_) {
      ASSERT_TRUE(dictate_rt::start_worker(5.0));
    }
  }
  void TearDown() override {
    // Let a running dictation finish before the fakes go away.
    fakes::wait_until([] { return !dictate_rt::_processing.load(); });
    dictate_rt::close_stream();
    dictate_rt::controller_reset();
    dictate_rt::set_clock({});
  }
  bool logged(const std::string& line) const {
    for (const auto& l : dictate_rt::log_captured())
      if (l == line) return true;
    return false;
  }
  bool idle_again() {
    return fakes::wait_until([] { return !dictate_rt::_processing.load(); });
  }

  bool start_worker_ = true;  // false: the worker is left as if it had never become ready
  std::atomic<double> clock_{0};
  std::shared_ptr<fakes::FakeAudioInput> audio_;
  std::shared_ptr<fakes::FakeSounds> sounds_;
};
