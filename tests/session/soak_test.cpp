// A day of dictations in a row: short audio through the real worker, a loopback back end and the fake
// desktop; resident memory and open descriptors stay flat. Under AddressSanitizer, LeakSanitizer
// checks at the exit what is left, and the allocator's quarantine makes resident memory meaningless,
// so only the descriptors are checked there.
//   TALVONA_SOAK_DICTATIONS=1000 (the default; the suite's runs set a smaller number)
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/insert.h"
#include "core/log.h"
#include "core/recordings.h"
#include "core/session.h"
#include "core/settings.h"
#include "core/worker.h"
#include "core/worker_loop.h"
#include "fakes/fake_key_poster.h"
#include "fakes/fake_pasteboard.h"
#include "fakes/fake_sounds.h"
#include "fakes/fault_server.h"
#include "fakes/fed_audio_input.h"
#include "fakes/wait.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

namespace {

using namespace dictate_rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Soak, DictationsInARowKeepMemoryAndDescriptorsFlat) {
  int count = 1000;
  if (const char* env = std::getenv("TALVONA_SOAK_DICTATIONS"); env && *env)
    count = std::max(20, std::atoi(env));

  const fs::path home = fs::temp_directory_path() / ("talvona-soak-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  fakes::FaultServer backend;
  backend.answer("/", {200, "text/plain", ""});
  backend.answer("/token", {500, "application/json", R"({"error":"batch only"})"});
  backend.answer("/api_talvona_stt.php", {200, "application/json", R"({"text":"Ein kurzer Satz"})"});
  backend.answer("/api_talvona_clean.php", {200, "application/json", R"({"text":"Ein kurzer Satz."})"});
  ::setenv("TALVONA_SERVICE_ORIGIN", backend.origin().c_str(), 1);
  ::setenv("TALVONA_TOKEN_URL", (backend.origin() + "/token").c_str(), 1);

  log_setup(home / "Talvona.log");
  auto mic = std::make_shared<fakes::FedAudioInput>();
  auto pb = std::make_shared<fakes::FakePasteboard>(std::string("vorher"));
  auto kp = std::make_shared<fakes::FakeKeyPoster>([pb] { return pb->content(); });
  auto sounds = std::make_shared<fakes::FakeSounds>();
  set_audio_input(mic);
  set_sounds(sounds);
  set_pasteboard(pb);
  set_key_poster(kp);
  set_sleeper([](double) {});
  set_recordings_dir(home / "recordings");
  RESTORE_CLIPBOARD = true;
  LANGUAGE_CODE.set("de");
  ASSERT_TRUE(start_worker(5));

  std::vector<std::int16_t> block(1600);
  int pasted = 0;
  auto dictation = [&](int i) {
    CLEAN_ON = i % 2 == 1;
    // The fakes keep what they saw: only this dictation's.
    kp->clear_record();
    pb->clear_record();
    sounds->clear();
    ::testing::internal::CaptureStdout();
    start_session();
    for (int b = 0; b < 10; ++b) {  // 1 s
      for (std::size_t k = 0; k < block.size(); ++k)
        block[k] = static_cast<std::int16_t>((k * (i + b)) % 2000);
      mic->feed(block);
    }
    close_stream();
    boost::asio::post(*LOOP.load(), [] { AUDIO_Q.load()->put(COMMIT); });
    const bool done = fakes::wait_until([] { return !_processing.load(); }, 30s);
    ::testing::internal::GetCapturedStdout();
    pasted += static_cast<int>(kp->presses().size());
    return done;
  };

  struct Mark {
    int at;
    long rss_kb, fds;
  };
  std::vector<Mark> marks;
  // A few first ones set up what lives for the whole process (pools, connections, caches).
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(dictation(i));
  marks.push_back({0, resident_kb(), open_descriptors()});
  for (int i = 1; i <= count; ++i) {
    ASSERT_TRUE(dictation(i)) << "dictation " << i << " did not end";
    if (i == count / 2 || i == count) marks.push_back({i, resident_kb(), open_descriptors()});
  }
  for (const auto& m : marks)
    std::printf("after %4d dictations: resident %6ld kB, open descriptors %ld\n", m.at, m.rss_kb, m.fds);
  std::fflush(stdout);

  EXPECT_EQ(pasted, count + 10) << "every dictation pasted";
  ASSERT_EQ(marks.size(), 3u);
  // A keep-alive connection may come or go between two marks: both its ends are in this process.
  EXPECT_LE(marks[2].fds, marks[1].fds + 2);
  EXPECT_LE(marks[1].fds, marks[0].fds + 2);
  if (!kSanitized) {
    // The second half grows less than 2 kB per dictation: no recording, reply or log line is kept.
    EXPECT_LT(marks[2].rss_kb - marks[1].rss_kb, 2L * (count - count / 2))
        << "resident memory still grows in the second half";
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
