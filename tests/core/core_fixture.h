// A running worker with a fake microphone, fake sounds and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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
    ASSERT_TRUE(dictate_rt::start_worker(5.0));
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

  std::atomic<double> clock_{0};
  std::shared_ptr<fakes::FakeAudioInput> audio_;
  std::shared_ptr<fakes::FakeSounds> sounds_;
};
