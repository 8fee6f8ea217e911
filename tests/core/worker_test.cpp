#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "core/worker_loop.h"
#include "core_fixture.h"
#include "platform/audio_input.h"

using namespace dictate_rt;
namespace asio = boost::asio;

namespace {

using Worker = CoreFixture;

// Runs `f` on the worker's loop and returns its result.
template <class F>
auto on_loop(F f) {
  std::promise<decltype(f())> p;
  auto fut = p.get_future();
  asio::post(*LOOP.load(), [&] { p.set_value(f()); });
  return fut.get();
}

std::vector<AudioItem> take_all() {
  return on_loop([] {
    std::vector<AudioItem> items;
    AudioItem it;
    while (AUDIO_Q.load()->try_get(it)) items.push_back(it);
    return items;
  });
}

// A microphone that checks, at the moment it opens, what the worker's queue still holds.
class InspectingInput : public fakes::FakeAudioInput {
 public:
  std::atomic<long> queued_at_open{-1};
  void open(int rate, Callback cb) override {
    queued_at_open = static_cast<long>(on_loop([] { return AUDIO_Q.load()->size(); }));
    FakeAudioInput::open(rate, std::move(cb));
  }
};

TEST_F(Worker, StaleBlocksAreDrainedBeforeTheNewStreamOpens) {
  auto input = std::make_shared<InspectingInput>();
  set_audio_input(input);
  // Blocks a callback in flight at the end of the last recording put in after its end marker.
  std::vector<std::int16_t> stale(256, 0x7777);
  _rec_active = true;
  for (int i = 0; i < 5; ++i) _audio_cb(stale.data(), stale.size());
  _rec_active = false;
  ASSERT_EQ(on_loop([] { return AUDIO_Q.load()->size(); }), 5u);
  start_session();
  EXPECT_EQ(input->queued_at_open.load(), 0);
  EXPECT_EQ(status().word, "recording");
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Tink"});
  stop_session();
  ASSERT_TRUE(idle_again());
}

TEST_F(Worker, CommitIsAlwaysLastAndEveryRecordedBlockIsQueued) {
  std::vector<std::int16_t> ramp(400'000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 7);
  auto fast = std::make_shared<fakes::FakeAudioInput>(ramp, 160, std::chrono::microseconds(500));
  set_audio_input(fast);
  open_stream();  // no session consumes the queue here
  ASSERT_TRUE(fakes::wait_until([&] { return fast->delivered_frames() > 5'000; }));
  stop_session();
  std::vector<AudioItem> items;
  ASSERT_TRUE(fakes::wait_until([&] {
    auto more = take_all();
    items.insert(items.end(), more.begin(), more.end());
    return std::any_of(items.begin(), items.end(), [](const AudioItem& it) { return it.commit; });
  }));
  ASSERT_TRUE(fakes::wait_until([&] { return !fast->is_open(); }));
  auto late = take_all();
  items.insert(items.end(), late.begin(), late.end());
  std::string queued, after;
  bool committed = false;
  for (const auto& it : items) {
    if (it.commit) {
      ASSERT_FALSE(committed) << "one end marker";
      committed = true;
    } else {
      (committed ? after : queued) += it.pcm;
    }
  }
  // The queue carries the recording up to the end marker; at most the block that was in flight when
  // the recording ended follows the marker (the next dictation drops it).
  std::string recorded = rec_buf();
  EXPECT_LE(after.size(), 160u * 2);
  EXPECT_EQ(queued + after, recorded);
  EXPECT_GE(queued.size() + 160u * 2, recorded.size());
}

// A microphone whose stop takes its time (the audio system handing over its last buffers).
class SlowStopInput : public fakes::FakeAudioInput {
 public:
  using FakeAudioInput::FakeAudioInput;
  std::atomic<bool> stopping{false}, may_stop{false};
  void close() noexcept override {
    if (is_open()) {
      stopping = true;
      fakes::wait_until([&] { return may_stop.load(); }, std::chrono::seconds(10));
    }
    FakeAudioInput::close();
  }
};

TEST_F(Worker, TheEndMarkerDoesNotWaitForTheMicrophonesStop) {
  std::vector<std::int16_t> tone(200'000, 1000);
  auto mic = std::make_shared<SlowStopInput>(tone, 160, std::chrono::microseconds(500));
  set_audio_input(mic);
  open_stream();
  ASSERT_TRUE(fakes::wait_until([&] { return mic->delivered_frames() > 1'000; }));
  stop_session();
  ASSERT_TRUE(fakes::wait_until([] {
    auto items = take_all();
    return std::any_of(items.begin(), items.end(), [](const AudioItem& it) { return it.commit; });
  }));
  EXPECT_TRUE(mic->is_open()) << "the end marker came while the stream was still stopping";
  const std::size_t recorded = rec_buf().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // blocks keep coming meanwhile
  EXPECT_EQ(rec_buf().size(), recorded) << "nothing is recorded after the end";
  mic->may_stop = true;
  EXPECT_TRUE(fakes::wait_until([&] { return !mic->is_open(); }));
}

TEST_F(Worker, StopKeepsRecordingTheTail) {
  // Real-time blocks of 32 ms; the stop comes right after the start.
  open_stream();
  stop_session();
  ASSERT_TRUE(fakes::wait_until([] { return !_rec_active.load(); }));
  double secs = rec_buf().size() / 2.0 / SAMPLE_RATE;
  EXPECT_GE(secs, 0.3) << "the tail was not recorded";
}

TEST_F(Worker, ErrorFallsBackToIdleButKeepsItsTime) {
  _set_error_clear_secs(0.3);
  clock_ = 2000;
  _status("error");
  EXPECT_EQ(status().word, "error");
  clock_ = 2001;
  ASSERT_TRUE(fakes::wait_until([] { return status().word == "idle"; }));
  EXPECT_DOUBLE_EQ(status().since, 2000) << "only the word goes back";
}

TEST_F(Worker, SecondErrorIsClearedByTheFirstTimer) {
  _set_error_clear_secs(0.6);
  auto t0 = std::chrono::steady_clock::now();
  _status("error");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  _status("error");
  ASSERT_TRUE(fakes::wait_until([] { return status().word == "idle"; }));
  auto cleared = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(cleared, 0.9) << "the second error's own timer would clear it only at 0.9 s";
}

TEST_F(Worker, OtherWordsAreNeverOverwrittenByTheClear) {
  _set_error_clear_secs(0.2);
  _status("error");
  _status("recording");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(status().word, "recording");
}

TEST_F(Worker, ReadyOnceTheLoopAndQueueExist) {
  EXPECT_TRUE(wait_ready(0));
  EXPECT_NE(LOOP.load(), nullptr);
  EXPECT_NE(AUDIO_Q.load(), nullptr);
  EXPECT_TRUE(start_worker(0)) << "a second start starts nothing and is ready";
}

class NoWorker : public CoreFixture {
 protected:
  NoWorker() { start_worker_ = false; }
};

TEST_F(NoWorker, APressWithoutTheWorkerIsRefusedAndTheNextOneWorks) {
  if (LOOP.load()) GTEST_SKIP() << "needs a process whose worker has not started";
  on_press(platform::Key::alt_r);
  EXPECT_FALSE(_processing.load()) << "a later press would be dropped for good";
  EXPECT_FALSE(audio_->is_open());
  EXPECT_EQ(status().word, "error");
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Basso"});
  EXPECT_TRUE(logged("WARNING worker not ready"));

  // The refused press got a worker going; the next press heals the controller and dictates.
  ASSERT_TRUE(wait_ready(5));
  sounds_->clear();
  on_press(platform::Key::alt_r);
  EXPECT_TRUE(logged("INFO self-heal: veralteten Aufnahme-Zustand zurückgesetzt"));
  EXPECT_TRUE(_processing.load());
  EXPECT_EQ(status().word, "recording");
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Tink"});
  clock_ = clock_ + 1;
  on_release(platform::Key::alt_r);
  EXPECT_TRUE(idle_again()) << "the dictation ran on the worker and ended";
}

// The real PortAudio path on a machine without a sound card: the failure is reported, the sound
// libraries' probing leaves standard error alone, and the next press heals the controller.
TEST_F(Worker, RealMicrophoneFailureIsReportedAndHealed) {
  ::testing::internal::CaptureStderr();  // from before PortAudio's set-up, where the probing happens
  std::shared_ptr<platform::AudioInput> real = platform::make_audio_input();
  try {
    real->open(SAMPLE_RATE, [](const std::int16_t*, std::size_t) {});
    real->close();
    ::testing::internal::GetCapturedStderr();
    GTEST_SKIP() << "this machine has a working input device";
  } catch (const std::exception&) {
  }
  set_audio_input(real);
  on_press(platform::Key::alt_r);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(_processing.load());
  EXPECT_EQ(status().word, "error");
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Basso"});
  bool warned = false;
  for (const auto& l : log_captured())
    warned = warned || l.rfind("WARNING open_stream failed: PortAudioError: ", 0) == 0;
  EXPECT_TRUE(warned);

  set_audio_input(audio_);
  on_press(platform::Key::alt_r);
  EXPECT_TRUE(logged("INFO self-heal: veralteten Aufnahme-Zustand zurückgesetzt"));
  EXPECT_TRUE(_processing.load());
  EXPECT_EQ(status().word, "recording");
}

}  // namespace
