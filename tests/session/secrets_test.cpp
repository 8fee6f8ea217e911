// What the program and its back end write down keeps the user's secrets: with keys, an app secret and
// a realtime token in play and content logging off, dictations through talvona-server, a support
// message and key checks leave no key, secret, token, full device identity or dictated text in the
// program's log or the server's log, and nothing secret on the console (which shows the dictated
// text by design).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
#include "fakes/spoken.h"
#include "fakes/wait.h"
#include "providers/providers.h"
#include "service/device_id.h"
#include "service/status.h"

namespace {

using namespace dictate_rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUserKey = "sk-TESTKEY-8f2c1d9e7a6b5c4d";
const std::string kElevenKey = "xi-TESTKEY-5b6d2e0f1a2b";
const std::string kAppSecret = "app-SECRET-77aa31c2d4e6";
const std::string kToken = "tokSECRET9f8e7d6c5b4a3928";
const std::string kSupportText = "Meine Kontonummer ist 123456789";

std::string slurp(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The samples of a 16-bit mono WAV.
std::vector<std::int16_t> samples_of(const std::string& wav) {
  auto at = wav.find("data");
  if (at == std::string::npos || at + 8 > wav.size()) return {};
  std::vector<std::int16_t> out((wav.size() - at - 8) / 2);
  std::memcpy(out.data(), wav.data() + at + 8, out.size() * 2);
  return out;
}

// talvona-server with the offline engine, in a process of its own, its log in `data`.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& data) : data_(data) {
    const fs::path port_file = data / "port";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string d = data.string(), pf = port_file.string(), log = (data / "server.log").string();
      ::execl(TALVONA_SERVER_EXE, TALVONA_SERVER_EXE, "--listen", "127.0.0.1:0", "--port-file", pf.c_str(),
              "--data", d.c_str(), "--log", log.c_str(), "--decoders", "1", "--clean", "none", "--tts-secret",
              kAppSecret.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) std::this_thread::sleep_for(10ms);
    }
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string log() const { return slurp(data_ / "server.log"); }

 private:
  fs::path data_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Secrets, NeitherLogNorConsoleGivesThemAway) {
  auto wav = fakes::flite_wav("please send the report to the team before friday");
  if (!wav) GTEST_SKIP() << "flite is missing (scripts/deps installs it)";
  const std::vector<std::int16_t> speech = samples_of(*wav);
  ASSERT_GT(speech.size(), 16000u);

  const fs::path home = fs::temp_directory_path() / ("talvona-secrets-" + std::to_string(::getpid()));
  fs::create_directories(home / "server");
  ::setenv("HOME", home.c_str(), 1);
  ServerProcess server(home / "server");
  ASSERT_NE(server.port(), 0) << "talvona-server did not start";
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

  // The token comes from elsewhere; the realtime link then goes to the server, which knows no such
  // token: the dictation falls back to the upload, with the token in hand.
  fakes::FaultServer token_service;
  token_service.answer("/token", {200, "application/json", R"({"token":")" + kToken + R"("})"});
  ::setenv("TALVONA_SERVICE_ORIGIN", origin.c_str(), 1);
  ::setenv("TALVONA_TOKEN_URL", (token_service.origin() + "/token").c_str(), 1);
  ::setenv("TALVONA_ELEVENLABS_WS_ORIGIN", ("ws://127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  ::setenv("TALVONA_OPENAI_ORIGIN", origin.c_str(), 1);
  ::setenv("TALVONA_ELEVENLABS_ORIGIN", origin.c_str(), 1);
  ::setenv("TALVONA_GEMINI_ORIGIN", origin.c_str(), 1);

  const fs::path log_file = home / "Talvona.log";
  log_setup(log_file);
  USER_KEY.set(kUserKey);
  ELEVENLABS_API_KEY.set(kElevenKey);
  APP_SECRET.set(kAppSecret);
  TTS_URL.set(origin + "/api_talvona_tts.php");
  LOG_CONTENT = false;
  LANGUAGE_CODE.set("en");
  RESTORE_CLIPBOARD = true;
  auto& w = session_waits();
  w.started = 2.0;
  w.connect = 2.0;

  auto mic = std::make_shared<fakes::FedAudioInput>();
  auto pb = std::make_shared<fakes::FakePasteboard>(std::string("clipboard before"));
  auto kp = std::make_shared<fakes::FakeKeyPoster>([pb] { return pb->content(); });
  set_audio_input(mic);
  set_sounds(std::make_shared<fakes::FakeSounds>());
  set_pasteboard(pb);
  set_key_poster(kp);
  set_sleeper([](double) {});
  set_recordings_dir(home / "recordings");
  ASSERT_TRUE(start_worker(5));

  ::testing::internal::CaptureStdout();
  std::vector<std::string> pasted;
  for (bool clean : {false, true}) {
    CLEAN_ON = clean;
    kp->clear_record();
    start_session();
    for (std::size_t at = 0; at < speech.size(); at += 1600) {
      const std::size_t n = std::min<std::size_t>(1600, speech.size() - at);
      mic->feed(std::vector<std::int16_t>(speech.begin() + static_cast<long>(at),
                                          speech.begin() + static_cast<long>(at + n)));
    }
    close_stream();
    boost::asio::post(*LOOP.load(), [] { AUDIO_Q.load()->put(COMMIT); });
    ASSERT_TRUE(fakes::wait_until([] { return !_processing.load(); }, 60s));
    auto presses = kp->presses();
    ASSERT_FALSE(presses.empty()) << "the dictation pasted nothing";
    ASSERT_TRUE(presses[0].clipboard.has_value());
    pasted.push_back(*presses[0].clipboard);
  }
  EXPECT_TRUE(device::contact_deliver(kSupportText).delivered);
  device::refresh_status();
  for (const char* provider : {"openai", "elevenlabs", "gemini"})
    providers::verify(provider, provider == std::string("elevenlabs") ? kElevenKey : kUserKey);
  const std::string console = ::testing::internal::GetCapturedStdout();

  const std::string program_log = slurp(log_file);
  const std::string server_log = server.log();
  ASSERT_FALSE(program_log.empty());
  ASSERT_NE(server_log.find("/api_talvona_stt.php"), std::string::npos) << "the uploads reached the server";
  EXPECT_NE(token_service.requests("/token"), 0) << "a token was fetched";

  struct Secret {
    const char* what;
    std::string text;
    bool on_console;  // the console may show it
  };
  std::vector<Secret> secrets = {
      {"the provider key", kUserKey, false},
      {"the ElevenLabs key", kElevenKey, false},
      {"the app secret", kAppSecret, false},
      {"the realtime token", kToken, false},
      {"the device identity", device::device_id(), false},
      {"the support message", kSupportText, false},
  };
  for (const auto& p : pasted) {
    // Longer than a word or two: a short text could turn up in a log line by chance.
    if (p.size() >= 12) secrets.push_back({"a dictated text", p, true});
  }
  ASSERT_GE(secrets.size(), 7u) << "the dictations gave no text to look for";
  for (const auto& s : secrets) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(program_log.find(s.text), std::string::npos) << "in the program's log";
    EXPECT_EQ(server_log.find(s.text), std::string::npos) << "in the server's log";
    if (!s.on_console) EXPECT_EQ(console.find(s.text), std::string::npos) << "on the console";
  }
  if (!getenv("KEEP")) {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}

}  // namespace
