// Every network call of the program against a back end that fails in each way a real one does:
// refused, stalled before the headers or in the body, 500, 204, a 200 with HTML or with 10 MB of
// junk, a reset in the middle of the upload, a certificate nobody trusts, and for the realtime
// link a socket that drops after the start message or never answers again. Each call must end in
// its fallback, within its time-out (capped here so that the stalls end quickly), without a crash,
// and the next dictation must work.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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
#include "fakes/wait.h"
#include "service/http.h"
#include "service/status.h"
#include "session/ws_server.h"
#include "update/updater.h"

namespace {

using namespace dictate_rt;
using fakes::Fault;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every wait of a call that stalls ends after this; the calls' own time-outs are longer.
constexpr auto kLimit = 1000ms;

const std::string kStt = "/api_talvona_stt.php";
const std::string kClean = "/api_talvona_clean.php";
const std::string kToken = "/token";

// A loopback address where nothing listens.
std::string refused_origin() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// An HTTPS server that would answer everything well, with a certificate of its own that the
// program has no reason to trust.
class UntrustedServer {
 public:
  explicit UntrustedServer(const fs::path& dir) {
    const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
    const std::string gen =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) throw std::runtime_error("openssl req failed");
    srv_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    srv_->Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"text":"Batch Text","token":"t","contact_unread":0,"version":"9.9.9"})",
                      "application/json");
    });
    srv_->Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"9.9.9","zip":"https://x.test/a.zip"})", "application/json");
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~UntrustedServer() {
    srv_->stop();
    thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<httplib::SSLServer> srv_;
  std::thread thread_;
  int port_ = 0;
};

// How a call's peer fails.
struct Mode {
  const char* name;
  enum How { served, refused, untrusted, ws_drop, ws_mute } how;
  Fault fault = Fault::none;
};

// The calls. A dictation's calls fail one at a time while the others work.
enum class Call { upload, clean_up, token, realtime, status, contact_send, contact_thread, version };

const char* call_name(Call c) {
  switch (c) {
    case Call::upload:
      return "upload";
    case Call::clean_up:
      return "clean-up";
    case Call::token:
      return "realtime token";
    case Call::realtime:
      return "realtime link";
    case Call::status:
      return "status";
    case Call::contact_send:
      return "support message";
    case Call::contact_thread:
      return "support thread";
    case Call::version:
      return "version check";
  }
  return "?";
}

class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = fs::temp_directory_path() / ("talvona-faults-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    mic_ = std::make_shared<fakes::FedAudioInput>();
    sounds_ = std::make_shared<fakes::FakeSounds>();
    pb_ = std::make_shared<fakes::FakePasteboard>();
    kp_ = std::make_shared<fakes::FakeKeyPoster>([] { return pb_->content(); });
    set_audio_input(mic_);
    set_sounds(sounds_);
    set_pasteboard(pb_);
    set_key_poster(kp_);
    set_sleeper([](double) {});
    _set_error_clear_secs(60);
    set_recordings_dir(home_ / "recordings");
    ASSERT_TRUE(start_worker(5));
  }
  static void TearDownTestSuite() {
    device::_set_timeout_limit(0ms);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void SetUp() override {
    device::_set_timeout_limit(kLimit);
    device::_set_timeouts(kLimit, kLimit);
    auto& w = session_waits();
    w.started = 1.0;
    w.committed = 1.0;
    w.connect = 1.0;
    w.send = 1.0;
    w.close = 0.5;
    LANGUAGE_CODE.set("de");
    AUTO_ENTER = false;
    LOG_CONTENT = false;
    RESTORE_CLIPBOARD = false;
    BATCH_OVER_SECS = 12.0;
    log_capture_start();
  }

  // The back end as it should be, on `fs`.
  static void healthy(fakes::FaultServer& fs) {
    fs.answer("/", {200, "text/plain", ""});
    fs.answer(kToken, {500, "application/json", R"({"error":"no realtime here"})"});
    fs.answer(kStt, {200, "application/json", R"({"text":"Batch Text"})"});
    fs.answer(kClean, {200, "application/json", R"({"text":"Batch Text."})"});
    fs.answer("/api_talvona_status.php", {200, "application/json", R"({"contact_unread":2})"});
    fs.answer("/api_talvona_contact.php",
              {200, "application/json", R"({"thread":[{"sender":"user","body":"Hallo"}]})"});
    fs.answer("/api_talvona_version.php",
              {200, "application/json", R"({"version":"9.9.9","zip":"https://x.test/a.zip"})"});
  }

  struct Outcome {
    std::optional<std::string> pasted;
    std::vector<std::string> sounds;
    std::string status;
  };

  // One dictation of 2 s through the real worker.
  static Outcome dictate() {
    kp_->clear_record();
    pb_->put(std::string("vorher"));
    pb_->clear_record();
    sounds_->clear();
    start_session();
    EXPECT_TRUE(mic_->is_open());
    for (int i = 0; i < 20; ++i)
      mic_->feed(std::vector<std::int16_t>(1600, static_cast<std::int16_t>(i * 100)));
    close_stream();
    boost::asio::post(*LOOP.load(), [] { AUDIO_Q.load()->put(COMMIT); });
    EXPECT_TRUE(fakes::wait_until([] { return !_processing.load(); }, 30s));
    Outcome o;
    auto presses = kp_->presses();
    if (!presses.empty()) o.pasted = presses[0].clipboard;
    o.sounds = sounds_->played();
    o.status = status().word;
    return o;
  }

  static inline fs::path home_;
  static inline std::shared_ptr<fakes::FedAudioInput> mic_;
  static inline std::shared_ptr<fakes::FakeSounds> sounds_;
  static inline std::shared_ptr<fakes::FakePasteboard> pb_;
  static inline std::shared_ptr<fakes::FakeKeyPoster> kp_;
};

TEST_F(FaultTest, EveryCallEndsInItsFallbackAndTheNextDictationWorks) {
  const std::vector<Mode> http_modes = {
      {"healthy", Mode::served, Fault::none},
      {"refused", Mode::refused},
      {"stall before the headers", Mode::served, Fault::stall_headers},
      {"stall in the body", Mode::served, Fault::stall_body},
      {"500", Mode::served, Fault::status_500},
      {"204", Mode::served, Fault::status_204},
      {"200 with HTML", Mode::served, Fault::html_200},
      {"10 MB body", Mode::served, Fault::huge_200},
      {"reset during the upload", Mode::served, Fault::reset_upload},
      {"untrusted certificate", Mode::untrusted},
  };
  const std::vector<Mode> ws_modes = {
      {"drops after the start message", Mode::ws_drop},
      {"never answers after the start message", Mode::ws_mute},
  };
  UntrustedServer untrusted(home_);
  testws::Server ws;

  struct Row {
    Call call;
    Mode mode;
  };
  std::vector<Row> rows;
  for (Call c : {Call::upload, Call::clean_up, Call::token, Call::status, Call::contact_send,
                 Call::contact_thread, Call::version}) {
    for (const Mode& m : http_modes) {
      // The clean-up shares its origin with the upload: only its own path can fail alone.
      if (c == Call::clean_up && (m.how == Mode::refused || m.how == Mode::untrusted)) continue;
      // A healthy token opens the realtime link, which has rows of its own.
      if (c == Call::token && m.how == Mode::served && m.fault == Fault::none) continue;
      rows.push_back({c, m});
    }
  }
  for (const Mode& m : ws_modes) rows.push_back({Call::realtime, m});

  for (const Row& row : rows) {
    const bool healthy_row = row.mode.how == Mode::served && row.mode.fault == Fault::none;
    SCOPED_TRACE(std::string(call_name(row.call)) + ", " + row.mode.name);
    fakes::FaultServer fs;
    healthy(fs);
    // Where the failing call goes.
    std::string target = fs.origin();
    if (row.mode.how == Mode::refused) target = refused_origin();
    if (row.mode.how == Mode::untrusted) target = untrusted.origin();
    const std::string path = row.call == Call::upload     ? kStt
                             : row.call == Call::clean_up ? kClean
                             : row.call == Call::token    ? kToken
                                                          : std::string();
    if (row.mode.how == Mode::served) fs.fault(path, row.mode.fault);
    const bool dictation = row.call == Call::upload || row.call == Call::clean_up ||
                           row.call == Call::token || row.call == Call::realtime;
    ::setenv("TALVONA_SERVICE_ORIGIN", (dictation && row.call != Call::upload ? fs.origin() : target).c_str(),
             1);
    ::setenv("TALVONA_TOKEN_URL", ((row.call == Call::token ? target : fs.origin()) + kToken).c_str(), 1);
    ::setenv("TALVONA_ELEVENLABS_WS_ORIGIN", ("ws://127.0.0.1:" + std::to_string(ws.port())).c_str(), 1);
    CLEAN_ON = row.call == Call::clean_up;
    if (row.call == Call::realtime) {
      fs.answer(kToken, {200, "application/json", R"({"token":"tok"})"});
      const bool drop = row.mode.how == Mode::ws_drop;
      ws.set_script([drop](testws::Conn& c) {
        c.send(R"({"message_type":"session_started","session_id":"s"})");
        if (drop) return c.drop();
        // Mute: reads nothing more (so no ping is answered either) until the client gives up.
        std::this_thread::sleep_for(4s);
      });
    }

    const auto t0 = Clock::now();
    switch (row.call) {
      case Call::upload: {
        Outcome o = dictate();
        if (healthy_row) {
          EXPECT_EQ(o.pasted, "Batch Text");
        } else {
          EXPECT_EQ(o.pasted, std::nullopt);
          EXPECT_EQ(o.status, "error");
          ASSERT_FALSE(o.sounds.empty());
          EXPECT_EQ(o.sounds.back(), "Basso");
          EXPECT_FALSE(kept_recordings().empty()) << "the recording is kept for a retry";
        }
        break;
      }
      case Call::clean_up: {
        Outcome o = dictate();
        EXPECT_EQ(o.pasted, healthy_row ? "Batch Text." : "Batch Text") << "the text as transcribed";
        break;
      }
      case Call::token:
      case Call::realtime: {
        Outcome o = dictate();
        EXPECT_EQ(o.pasted, "Batch Text") << "the batch upload stands in";
        EXPECT_EQ(fs.requests(kStt), 1);
        break;
      }
      case Call::status: {
        auto before = device::server_status();
        auto after = device::refresh_status();
        if (healthy_row) {
          EXPECT_EQ(device::contact_unread(), 2);
        } else {
          EXPECT_EQ(after, before) << "the last known status stays";
        }
        break;
      }
      case Call::contact_send:
        EXPECT_EQ(device::contact_deliver("Hallo").delivered, healthy_row);
        break;
      case Call::contact_thread:
        EXPECT_EQ(device::contact_thread().empty(), !healthy_row);
        break;
      case Call::version: {
        auto offer = updater::check("1.0.5");
        EXPECT_EQ(offer.has_value(), healthy_row);
        break;
      }
    }
    const auto took = Clock::now() - t0;
    // Within the (capped) time-out and the session's own waits, with room for a slow machine.
    EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    if (dictation) {
      // The back end is well again: the next dictation goes through.
      fs.heal();
      healthy(fs);
      ::setenv("TALVONA_SERVICE_ORIGIN", fs.origin().c_str(), 1);
      ::setenv("TALVONA_TOKEN_URL", (fs.origin() + kToken).c_str(), 1);
      CLEAN_ON = false;
      Outcome next = dictate();
      EXPECT_EQ(next.pasted, "Batch Text");
      EXPECT_EQ(next.status, "idle");
    }
    for (const auto& k : kept_recordings()) drop_recording(k.path);
    ws.wait_done(10);
    ws.clear();
  }
}

}  // namespace
