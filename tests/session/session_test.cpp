// Whole dictations through the real worker loop: a loopback HTTP server plays the service back end
// (token, transcription, clean-up), a loopback WebSocket server plays the realtime service; only
// the microphone, the clipboard, the key poster and the sounds are fakes.
#include "core/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/controller.h"
#include "core/insert.h"
#include "core/log.h"
#include "core/recordings.h"
#include "core/settings.h"
#include "core/worker.h"
#include "core/worker_loop.h"
#include "fakes/fake_key_poster.h"
#include "fakes/fake_pasteboard.h"
#include "fakes/fake_sounds.h"
#include "fakes/fed_audio_input.h"
#include "fakes/german_locale.h"
#include "fakes/wait.h"
#include "providers/providers.h"
#include "service/device_id.h"
#include "session/ws_server.h"

namespace {

using namespace dictate_rt;
using json = nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ---- the service back end on loopback -----------------------------------------------------------

struct SeenRequest {
  std::string method, target, body, device, content_type;
  int remote_port = -1;  // tells connections apart
};

class Backend {
 public:
  Backend() {
    srv_.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      token_reqs.push_back(seen(req));
      res.status = token_status;
      res.set_content(json{{"token", token}}.dump(), "application/json");
    });
    srv_.Post("/api_talvona_stt.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void()> hook;
      {
        std::lock_guard g(mu_);
        stt_reqs.push_back(seen(req));
        status_at_stt = status().word;
        hook = on_stt;
      }
      if (hook) hook();
      std::lock_guard g(mu_);
      res.set_content(json{{"text", stt_text}}.dump(), "application/json");
    });
    srv_.Post("/api_talvona_clean.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      clean_reqs.push_back(seen(req));
      res.set_content(json{{"text", clean_reply}}.dump(), "application/json");
    });
    // The warm-up's request: the connection it opened.
    srv_.Get("/", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard g(mu_);
      warm_reqs.push_back(seen(req));
    });
    srv_.set_keep_alive_max_count(1000);
    port = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Backend() {
    srv_.stop();
    thread_.join();
  }

  void reset() {
    std::lock_guard g(mu_);
    token_status = 200;
    token = "tok-123";
    stt_text = "Batch Text";
    clean_reply = "";
    on_stt = nullptr;
    token_reqs.clear();
    stt_reqs.clear();
    clean_reqs.clear();
    warm_reqs.clear();
    status_at_stt.clear();
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard g(mu_);
    return f();
  }

  int port = 0;
  // The script (set between dictations).
  int token_status = 200;
  std::string token, stt_text, clean_reply;
  std::function<void()> on_stt;  // runs while the transcription request is being answered
  // What came in.
  std::vector<SeenRequest> token_reqs, stt_reqs, clean_reqs, warm_reqs;
  std::string status_at_stt;

 private:
  static SeenRequest seen(const httplib::Request& req) {
    return {req.method,
            req.target,
            req.body,
            req.get_header_value("X-Talvona-Device"),
            req.get_header_value("Content-Type"),
            req.remote_port};
  }
  std::mutex mu_;
  httplib::Server srv_;
  std::thread thread_;
};

// ---- the realtime service's behaviour for one case ----------------------------------------------

enum class Ws { committed, error_msg, silent, drop };

testws::Server::Script ws_script(Ws kind, std::string committed, std::string partial, int drop_after = 10) {
  return [=](testws::Conn& c) {
    if (kind == Ws::silent) return;  // never says that the session started
    c.send(R"({"message_type":"session_started","session_id":"abc"})");
    int n = 0;
    while (auto m = c.read()) {
      ++n;
      if (n == 1 && !partial.empty())
        c.send(json{{"message_type", "partial_transcript"}, {"text", partial}}.dump());
      if (kind == Ws::drop && n == drop_after) {
        c.drop();
        return;
      }
      if (json::parse(*m).value("commit", false)) {
        if (kind == Ws::committed)
          c.send(json{{"message_type", "committed_transcript"}, {"text", committed}}.dump());
        else if (kind == Ws::error_msg)
          c.send(R"({"message_type":"error","error":"model overloaded"})");
      }
    }
  };
}

// The samples of one chunk as the server received it.
std::string pcm_of(const std::string& message) {
  std::string b64 = json::parse(message).at("audio_base_64");
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  out.resize(static_cast<std::size_t>(n) - (b64.size() >= 2 && b64.substr(b64.size() - 2) == "==" ? 2
                                            : !b64.empty() && b64.back() == '='                   ? 1
                                                                                                  : 0));
  return out;
}

// ---- the fixture ----------------------------------------------------------------------------------

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::filesystem::temp_directory_path() / ("talvona-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    // No audio converter on the PATH: without an encoder in the build, uploads go out as WAV.
    std::filesystem::create_directories(home_ / "bin");
    ::setenv("PATH", (home_ / "bin").c_str(), 1);
    backend_ = new Backend;
    ws_ = new testws::Server;
    mic_ = std::make_shared<fakes::FedAudioInput>();
    sounds_ = std::make_shared<fakes::FakeSounds>();
    pb_ = std::make_shared<fakes::FakePasteboard>();
    kp_ = std::make_shared<fakes::FakeKeyPoster>([] { return pb_->content(); });
    set_audio_input(mic_);
    set_sounds(sounds_);
    set_pasteboard(pb_);
    set_key_poster(kp_);
    set_sleeper([](double s) {
      std::lock_guard g(waits_mu_);
      waits_.push_back(s);
    });
    _set_error_clear_secs(60);  // the error status stays until the next dictation changes it
    ASSERT_TRUE(start_worker(5));
  }
  static void TearDownTestSuite() {
    delete ws_;
    delete backend_;
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  void SetUp() override {
    const std::string origin = "http://127.0.0.1:" + std::to_string(backend_->port);
    ::setenv("TALVONA_SERVICE_ORIGIN", origin.c_str(), 1);
    ::setenv("TALVONA_TOKEN_URL", (origin + "/token").c_str(), 1);
    ::setenv("TALVONA_ELEVENLABS_WS_ORIGIN", ("ws://127.0.0.1:" + std::to_string(ws_->port())).c_str(), 1);
    backend_->reset();
    ws_->clear();
    ws_->set_script(ws_script(Ws::committed, "Echtzeit Text", ""));
    sounds_->clear();
    pb_->put(std::string("vorher"));
    pb_->clear_record();
    kp_->clear_record();
    kp_->set_fail(false);
    kp_->set_on_post([](int, bool) {
      std::lock_guard g(waits_mu_);
      statuses_at_keys_.push_back(status().word);
    });
    {
      std::lock_guard g(waits_mu_);
      waits_.clear();
      statuses_at_keys_.clear();
    }
    LANGUAGE_CODE.set("de");
    KEYTERMS.set({});
    CLEAN_ON = false;
    AUTO_ENTER = false;
    LOG_CONTENT = false;
    RESTORE_CLIPBOARD = true;
    BATCH_OVER_SECS = 12.0;
    auto& w = session_waits();
    w.started = 0.4;
    w.committed = 2.0;
    w.connect = 2.0;
    w.send = 1.0;
    w.close = 1.0;
    set_recordings_dir(home_ / "recordings");
    std::filesystem::remove_all(home_ / "recordings");
    log_capture_start();
  }

  // The key goes up: the microphone closes and the end marker follows the last block (the tail
  // of a real release is left out to keep the tests quick).
  static void release() {
    close_stream();
    boost::asio::post(*LOOP.load(), [] { AUDIO_Q.load()->put(COMMIT); });
  }

  // One dictation of `secs` seconds of audio in blocks of `block` frames; block i holds the sample
  // value i + 1. Returns the recorded PCM and what the console showed.
  struct Run {
    std::string pcm;
    std::string console;
  };
  Run dictate(double secs, std::size_t block = 1600, bool capture = true) {
    Run r;
    EXPECT_FALSE(_processing.load());
    if (capture) ::testing::internal::CaptureStdout();
    start_session();
    EXPECT_TRUE(mic_->is_open());
    std::size_t frames = static_cast<std::size_t>(secs * SAMPLE_RATE + 0.5);
    for (int i = 0; frames > 0; ++i) {
      std::size_t n = std::min(block, frames);
      std::vector<std::int16_t> b(n, static_cast<std::int16_t>(i + 1));
      mic_->feed(b);
      r.pcm.append(reinterpret_cast<const char*>(b.data()), n * 2);
      frames -= n;
    }
    release();
    EXPECT_TRUE(fakes::wait_until([] { return !_processing.load(); }, std::chrono::seconds(20)));
    if (capture) r.console = ::testing::internal::GetCapturedStdout();
    return r;
  }

  static std::vector<std::string> logs() { return log_captured(); }
  static std::vector<double> waits() {
    std::lock_guard g(waits_mu_);
    return waits_;
  }
  static std::vector<std::string> statuses_at_keys() {
    std::lock_guard g(waits_mu_);
    return statuses_at_keys_;
  }

  static inline std::filesystem::path home_;
  static inline Backend* backend_ = nullptr;
  static inline testws::Server* ws_ = nullptr;
  static inline std::shared_ptr<fakes::FedAudioInput> mic_;
  static inline std::shared_ptr<fakes::FakeSounds> sounds_;
  static inline std::shared_ptr<fakes::FakePasteboard> pb_;
  static inline std::shared_ptr<fakes::FakeKeyPoster> kp_;
  static inline std::mutex waits_mu_;
  static inline std::vector<double> waits_;
  static inline std::vector<std::string> statuses_at_keys_;
};

// ---- the table of dictations ----------------------------------------------------------------------

struct Case {
  const char* name;
  double secs;
  // the back end and the realtime service
  int token_status = 200;  // 0: the token endpoint cannot be reached
  Ws ws = Ws::committed;
  std::string partial;
  std::string stt = "Batch Text";
  std::string clean_reply;
  // settings
  bool clean_on = false, auto_enter = false;
  // what must come out
  bool batch = false;
  std::optional<std::string> pasted;
  std::vector<std::string> sounds;
  std::string final_status;
  std::vector<std::string> log_lines;   // present, whole
  std::vector<std::string> log_starts;  // present, as the start of a line
  std::string console;                  // standard output, byte for byte
};

// The console lines of a dictation. Each progress line ends with a line feed, so the next one
// starts on a line of its own; only the partial transcript and the clear rewrite a line in place.
const std::string kStarted = "🔴 Aufnahme … (sprich)\n";
const std::string kBatch = "\r⏳ finalisiere vollständig …" + std::string(30, ' ') + "\n";
const std::string kCleaning = "\r⏳ Autokorrektur …" + std::string(40, ' ') + "\n";
const std::string kClear = "\r" + std::string(78, ' ') + "\r";
const std::string kLost = "\n❌ Aufnahme verloren\n";
std::string partial_line(const std::string& ascii) {
  return "\r🟢 " + ascii + std::string(74 - ascii.size(), ' ');
}
std::string ok_line(const std::string& text) {
  return "✅ " + text + "\n\n";
}

TEST_F(SessionTest, Dictations) {
  const std::vector<Case> cases = {
      {.name = "key released before any block",
       .secs = 0,
       .pasted = std::nullopt,
       .sounds = {"Tink"},
       .final_status = "idle",
       .console = kStarted + "\r⚠️  nichts aufgenommen" + std::string(30, ' ') + "\n"},
      {.name = "0.4 s with a dead link: too short for batch",
       .secs = 0.4,
       .token_status = 500,
       .pasted = std::nullopt,
       .sounds = {"Tink", "Basso"},
       .final_status = "error",
       .log_lines = {"WARNING verloren (dur=0.4s, err=none)"},
       .console = kStarted + kClear + kLost},
      {.name = "5 s with a committed transcript",
       .secs = 5,
       .partial = "Echtzeit",
       .pasted = "Echtzeit Text",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"INFO ok len=13 src=realtime dur=5.0s"},
       .console = kStarted + partial_line("Echtzeit") + kClear + ok_line("Echtzeit Text")},
      {.name = "5 s with an error message",
       .secs = 5,
       .ws = Ws::error_msg,
       .batch = true,
       .pasted = "Batch Text",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"INFO batch: 5.0s Audio -> Batch-STT (ws_dead=False, rt_len=0)",
                     "INFO ok len=10 src=batch dur=5.0s"},
       .console = kStarted + kBatch + kClear + ok_line("Batch Text")},
      {.name = "20 s with a live link: batch",
       .secs = 20,
       .partial = "ein Teil",
       .batch = true,
       .pasted = "Batch Text",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"INFO batch: 20.0s Audio -> Batch-STT (ws_dead=False, rt_len=0)",
                     "INFO ok len=10 src=batch dur=20.0s"},
       .console = kStarted + partial_line("ein Teil") + kBatch + kClear + ok_line("Batch Text")},
      {.name = "20 s, empty batch: the last partial",
       .secs = 20,
       .partial = "ein Teil",
       .stt = "",
       .batch = true,
       .pasted = "ein Teil",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"INFO ok len=8 src=partial dur=20.0s"},
       .log_starts = {"WARNING batch STT: "},
       .console = kStarted + partial_line("ein Teil") + kBatch + kClear + ok_line("ein Teil")},
      {.name = "clean-up with an empty reply keeps the text",
       .secs = 2,
       .token_status = 500,
       .stt = "roh text",
       .clean_on = true,
       .batch = true,
       .pasted = "roh text",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"INFO ok len=8 src=batch+clean dur=2.0s"},
       .console = kStarted + kBatch + kCleaning + kClear + ok_line("roh text")},
      {.name = "clean-up",
       .secs = 2,
       .token_status = 500,
       .stt = "roh text",
       .clean_reply = "Roh, Text.",
       .clean_on = true,
       .batch = true,
       .pasted = "Roh, Text.",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"INFO ok len=10 src=batch+clean dur=2.0s"},
       .console = kStarted + kBatch + kCleaning + kClear + ok_line("Roh, Text.")},
      {.name = "auto-Enter after a successful insertion",
       .secs = 2,
       .token_status = 500,
       .auto_enter = true,
       .batch = true,
       .pasted = "Batch Text",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"INFO auto-enter"},
       .console = kStarted + kBatch + kClear + ok_line("Batch Text")},
      {.name = "auto-Enter on, dictation lost",
       .secs = 0.4,
       .token_status = 500,
       .auto_enter = true,
       .pasted = std::nullopt,
       .sounds = {"Tink", "Basso"},
       .final_status = "error",
       .console = kStarted + kClear + kLost},
      {.name = "token endpoint unreachable",
       .secs = 2,
       .token_status = 0,
       .batch = true,
       .pasted = "Batch Text",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"INFO batch: 2.0s Audio -> Batch-STT (ws_dead=True, rt_len=0)"},
       .log_starts = {"WARNING talvona token: ConnectionError: "},
       .console = kStarted + kBatch + kClear + ok_line("Batch Text")},
      {.name = "link drops mid-dictation",
       .secs = 5,
       .ws = Ws::drop,
       .batch = true,
       .pasted = "Batch Text",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"INFO ok len=10 src=batch dur=5.0s"},
       .console = kStarted + kBatch + kClear + ok_line("Batch Text")},
      {.name = "no session_started",
       .secs = 2,
       .ws = Ws::silent,
       .batch = true,
       .pasted = "Batch Text",
       .sounds = {"Tink", "Pop"},
       .final_status = "idle",
       .log_lines = {"WARNING no session_started within 8s -> Batch-Modus",
                     "INFO batch: 2.0s Audio -> Batch-STT (ws_dead=True, rt_len=0)"},
       .console = kStarted + kBatch + kClear + ok_line("Batch Text")},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    backend_->locked([&] {
      backend_->token_status = c.token_status == 0 ? 200 : c.token_status;
      backend_->stt_text = c.stt;
      backend_->clean_reply = c.clean_reply;
      return 0;
    });
    if (c.token_status == 0) ::setenv("TALVONA_TOKEN_URL", "http://127.0.0.1:1/token", 1);
    ws_->set_script(ws_script(c.ws, "Echtzeit Text", c.partial));
    CLEAN_ON = c.clean_on;
    AUTO_ENTER = c.auto_enter;

    Run run = dictate(c.secs);

    // The back end.
    auto stt = backend_->locked([&] { return backend_->stt_reqs; });
    auto clean = backend_->locked([&] { return backend_->clean_reqs; });
    ASSERT_EQ(stt.size(), c.batch ? 1u : 0u);
    if (c.batch) {
      EXPECT_EQ(stt[0].target,
                "/api_talvona_stt.php?secs=" + std::to_string(static_cast<int>(c.secs)) + "&lang=de");
      EXPECT_EQ(stt[0].device, device::device_id());
      // The whole recording, compressed as the upload of it in one piece would be (encoded while
      // recording where the build encodes in process, else WAV with no converter on the PATH).
      auto whole = providers::_compress_audio(providers::_wav_from_pcm(run.pcm));
      EXPECT_EQ(stt[0].content_type, whole.second);
      EXPECT_TRUE(stt[0].body == whole.first)
          << stt[0].body.size() << " bytes against " << whole.first.size();
      EXPECT_EQ(backend_->locked([&] { return backend_->status_at_stt; }), "transcribing");
    }
    EXPECT_EQ(clean.size(), c.clean_on && c.pasted ? 1u : 0u);
    if (!clean.empty()) {
      EXPECT_EQ(clean[0].target, "/api_talvona_clean.php?lang=de");
      EXPECT_EQ(json::parse(clean[0].body), json({{"text", c.stt}}));
    }

    // The realtime service.
    ASSERT_TRUE(ws_->wait_done(3));
    auto conns = ws_->records();
    EXPECT_EQ(conns.size(), c.token_status == 200 ? 1u : 0u);
    if (!conns.empty()) {
      EXPECT_THAT(conns[0].target, ::testing::EndsWith("&token=tok-123"));
      EXPECT_TRUE(conns[0].client_closed || c.ws == Ws::drop);
      const auto& msgs = conns[0].messages;
      if (c.ws == Ws::committed || c.ws == Ws::error_msg) {
        // Every block in order, the last one marked as the end.
        const std::size_t blocks = (run.pcm.size() + 3199) / 3200;
        ASSERT_EQ(msgs.size(), blocks);
        std::string streamed;
        for (std::size_t i = 0; i < msgs.size(); ++i) {
          EXPECT_EQ(json::parse(msgs[i]).at("commit"), i + 1 == msgs.size()) << i;
          streamed += pcm_of(msgs[i]);
        }
        EXPECT_EQ(streamed, run.pcm);
      }
      if (c.ws == Ws::silent) {
        EXPECT_TRUE(msgs.empty());
      }
    }

    // Clipboard, keys, sounds, status.
    auto presses = kp_->presses();
    if (c.pasted) {
      ASSERT_GE(presses.size(), 1u);
      EXPECT_EQ(presses[0].keycode, KC_V);
      EXPECT_EQ(presses[0].clipboard, c.pasted);
      EXPECT_EQ(pb_->content(), std::optional<std::string>("vorher"));  // put back
      EXPECT_EQ(statuses_at_keys()[0], "idle");
      if (c.auto_enter) {
        ASSERT_EQ(presses.size(), 2u);
        EXPECT_EQ(presses[1].keycode, KC_RETURN);
        EXPECT_FALSE(presses[1].command);
        EXPECT_EQ(waits(), (std::vector<double>{0.08, 0.3, 0.06}));
      } else {
        EXPECT_EQ(presses.size(), 1u);
      }
    } else {
      EXPECT_TRUE(presses.empty());
      EXPECT_TRUE(pb_->sets().empty());
    }
    EXPECT_EQ(sounds_->played(), c.sounds);
    EXPECT_EQ(status().word, c.final_status);

    // Log and console.
    auto lines = logs();
    for (const auto& l : c.log_lines) EXPECT_THAT(lines, Contains(l));
    for (const auto& l : c.log_starts) EXPECT_THAT(lines, Contains(StartsWith(l)));
    if (c.token_status != 0) {
      EXPECT_THAT(lines, Not(Contains(StartsWith("WARNING talvona token"))));
    }
    if (c.pasted) {
      EXPECT_THAT(lines, Not(Contains(StartsWith("WARNING verloren"))));
    } else {
      EXPECT_THAT(lines, Not(Contains(StartsWith("INFO ok "))));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO session end");
    EXPECT_EQ(run.console, c.console);
    EXPECT_FALSE(mic_->is_open());
    EXPECT_FALSE(_processing.load());
  }
}

// ---- single behaviours ------------------------------------------------------------------------------

TEST_F(SessionTest, TokenRequestAndAddressWithoutLanguageAndWithTwoTerms) {
  LANGUAGE_CODE.set("");
  KEYTERMS.set({"Talvona App", "Morva"});
  dictate(1);
  auto tok = backend_->locked([&] { return backend_->token_reqs; });
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].method, "POST");
  EXPECT_EQ(tok[0].device, device::device_id());
  EXPECT_TRUE(tok[0].body.empty());
  ASSERT_TRUE(ws_->wait_done(3));
  auto conns = ws_->records();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].target,
            "/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000"
            "&commit_strategy=manual&keyterms=Talvona+App&keyterms=Morva&token=tok-123");
}

TEST_F(SessionTest, TokenEndpointAnswersWithoutToken) {
  // Status 200 without a token, or an empty one: no link, no warning, batch.
  for (std::string body_token : {"", "   "}) {
    SetUp();
    backend_->locked([&] {
      backend_->token = body_token;
      return 0;
    });
    dictate(1);
    EXPECT_TRUE(ws_->records().empty());
    EXPECT_THAT(logs(), Not(Contains(StartsWith("WARNING"))));
    EXPECT_THAT(logs(), Contains("INFO ok len=10 src=batch dur=1.0s"));
  }
}

TEST_F(SessionTest, ShippedEmptyTokenAddressWarnsOncePerDictation) {
  ::setenv("TALVONA_TOKEN_URL", "", 1);
  dictate(1);
  auto lines = logs();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.rfind("WARNING talvona token: InvalidURL: ", 0) == 0; }),
            1);
  EXPECT_THAT(lines, Contains("INFO ok len=10 src=batch dur=1.0s"));
}

TEST_F(SessionTest, LoggedTextOnlyWithLogContent) {
  for (bool content : {false, true}) {
    SetUp();
    backend_->locked([&] {
      backend_->stt_text = "Er sagte \"Grüß Gott\"";
      backend_->token_status = 500;
      return 0;
    });
    LOG_CONTENT = content;
    dictate(1);
    EXPECT_THAT(logs(),
                Contains(content ? R"(INFO ok len=20 src=batch dur=1.0s text="Er sagte \"Grüß Gott\"")"
                                 : "INFO ok len=20 src=batch dur=1.0s"));
  }
}

TEST_F(SessionTest, LogNumbersKeepTheirPointUnderAGermanLocale) {
  fakes::GermanLocale de;
  ASSERT_TRUE(de.ok());
  backend_->locked([&] {
    backend_->token_status = 500;
    return 0;
  });
  dictate(2.5);
  EXPECT_THAT(logs(), Contains("INFO batch: 2.5s Audio -> Batch-STT (ws_dead=True, rt_len=0)"));
  EXPECT_THAT(logs(), Contains("INFO ok len=10 src=batch dur=2.5s"));
  SetUp();
  backend_->locked([&] {
    backend_->token_status = 500;
    return 0;
  });
  dictate(0.3);
  EXPECT_THAT(logs(), Contains("WARNING verloren (dur=0.3s, err=none)"));
}

TEST_F(SessionTest, SettingsAreReadWhenUsed) {
  // Clean-up switched on while the transcription is under way still applies to this dictation.
  backend_->locked([&] {
    backend_->token_status = 500;
    backend_->clean_reply = "Batch-Text.";
    backend_->on_stt = [] { CLEAN_ON = true; };
    return 0;
  });
  dictate(1);
  EXPECT_EQ(kp_->presses().at(0).clipboard, std::optional<std::string>("Batch-Text."));
  EXPECT_THAT(logs(), Contains("INFO ok len=11 src=batch+clean dur=1.0s"));
}

TEST_F(SessionTest, PasteThatCannotReachTheApplicationIsAFailure) {
  // Key posting refused (on macOS: not trusted for Accessibility): the text stays on the
  // clipboard, the user hears and sees the failure and no Return follows.
  backend_->locked([&] {
    backend_->token_status = 500;
    return 0;
  });
  AUTO_ENTER = true;
  kp_->set_fail(true);
  Run run = dictate(1);
  EXPECT_EQ(pb_->content(), std::optional<std::string>("Batch Text"));
  EXPECT_EQ(pb_->sets(), std::vector<std::string>{"Batch Text"});
  EXPECT_TRUE(kp_->presses().empty());
  EXPECT_EQ(sounds_->played(), (std::vector<std::string>{"Tink", "Basso"}));
  EXPECT_EQ(status().word, "error");
  auto lines = logs();
  EXPECT_THAT(lines, Contains(StartsWith("WARNING cg key failed: PermissionError: ")));
  EXPECT_THAT(lines,
              Contains("WARNING paste not delivered, text left on clipboard (len=10 src=batch dur=1.0s)"));
  EXPECT_THAT(lines, Not(Contains(StartsWith("INFO ok "))));
  EXPECT_THAT(lines, Not(Contains("INFO auto-enter")));
  EXPECT_THAT(run.console, HasSubstr("Batch Text"));
  EXPECT_THAT(run.console, Not(HasSubstr("✅")));
  EXPECT_EQ(lines.back(), "INFO session end");

  // A clipboard that cannot be written: nothing pasted, the text shown on the console.
  SetUp();
  backend_->locked([&] {
    backend_->token_status = 500;
    return 0;
  });
  pb_->fail_next_sets(1);
  run = dictate(1);
  EXPECT_TRUE(kp_->presses().empty());
  EXPECT_EQ(sounds_->played(), (std::vector<std::string>{"Tink", "Basso"}));
  EXPECT_EQ(status().word, "error");
  EXPECT_THAT(logs(), Contains(StartsWith("WARNING paste failed, clipboard not set: CalledProcessError: ")));
  EXPECT_THAT(run.console, HasSubstr("Batch Text"));
  EXPECT_FALSE(_processing.load());
}

TEST_F(SessionTest, FinalStepRunsWhenAStepFails) {
  // The clipboard fails while putting the old text back, after the paste: the final step still
  // closes the link and the microphone and frees the worker.
  backend_->locked([&] {
    backend_->stt_text = "x";
    return 0;
  });
  ws_->set_script(ws_script(Ws::error_msg, "", ""));
  kp_->set_on_post([](int, bool) { pb_->fail_next_sets(1); });
  dictate(2);
  EXPECT_FALSE(_processing.load());
  EXPECT_FALSE(mic_->is_open());
  ASSERT_TRUE(ws_->wait_done(3));
  EXPECT_TRUE(ws_->records().at(0).client_closed);
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Tink"});  // the step ended before the sound
  auto lines = logs();
  EXPECT_THAT(lines, Contains(StartsWith("WARNING session: CalledProcessError: ")));
  EXPECT_EQ(lines.back(), "INFO session end");
}

TEST_F(SessionTest, UploadEncodedWhileRecordingOrAsWavWhenTheEncoderFails) {
  backend_->locked([&] {
    backend_->token_status = 500;  // batch only
    return 0;
  });
  struct Case {
    const char* what;
    std::function<std::unique_ptr<providers::AacStream>()> make;
    std::string content_type;  // empty: as the whole recording compressed in one piece
  } cases[] = {
      {"the build's encoder", nullptr, ""},
      {"an encoder that fails half way", [] { return providers::AacStream::create(1500); }, "audio/wav"},
      {"no encoder", [] { return std::unique_ptr<providers::AacStream>(); }, ""},
  };
  for (const auto& c : cases) {
    set_upload_encoder([&, make = c.make]() -> std::unique_ptr<providers::AacStream> {
      return make ? make() : providers::AacStream::create();
    });
    Run run = dictate(3.0, 800, false);
    set_upload_encoder(nullptr);
    auto stt = backend_->locked([&] { return backend_->stt_reqs; });
    ASSERT_EQ(stt.size(), 1u) << c.what;
    auto whole = providers::_compress_audio(providers::_wav_from_pcm(run.pcm));
    const std::string wav = providers::_wav_from_pcm(run.pcm);
    if (c.content_type == "audio/wav") {
      EXPECT_EQ(stt[0].content_type, "audio/wav") << c.what;
      EXPECT_TRUE(stt[0].body == wav) << c.what;
    } else {
      EXPECT_EQ(stt[0].content_type, whole.second) << c.what;
      EXPECT_TRUE(stt[0].body == whole.first) << c.what;
    }
    EXPECT_THAT(kp_->presses(), ::testing::SizeIs(1)) << c.what;
    backend_->reset();
    backend_->locked([&] {
      backend_->token_status = 500;
      return 0;
    });
    kp_->clear_record();
  }
}

TEST_F(SessionTest, TheUploadGoesOutOnTheConnectionOpenedWhileRecording) {
  backend_->locked([&] {
    backend_->token_status = 500;  // batch only
    backend_->clean_reply = "Batch Text.";
    return 0;
  });
  CLEAN_ON = true;
  ::testing::internal::CaptureStdout();
  start_session();
  // The connection is opened as the recording starts, while the user still speaks.
  ASSERT_TRUE(fakes::wait_until([] { return backend_->locked([] { return !backend_->warm_reqs.empty(); }); },
                                std::chrono::seconds(5)));
  mic_->feed(std::vector<std::int16_t>(32000, 3));
  release();
  ASSERT_TRUE(fakes::wait_until([] { return !_processing.load(); }, std::chrono::seconds(20)));
  ::testing::internal::GetCapturedStdout();
  auto warm = backend_->locked([&] { return backend_->warm_reqs; });
  auto stt = backend_->locked([&] { return backend_->stt_reqs; });
  auto clean = backend_->locked([&] { return backend_->clean_reqs; });
  ASSERT_EQ(warm.size(), 1u);
  EXPECT_EQ(warm[0].method, "HEAD");
  ASSERT_EQ(stt.size(), 1u);
  ASSERT_EQ(clean.size(), 1u);
  EXPECT_EQ(stt[0].remote_port, warm[0].remote_port) << "the upload opened a connection of its own";
  EXPECT_EQ(clean[0].remote_port, warm[0].remote_port) << "the clean-up opened a connection of its own";
  EXPECT_EQ(kp_->presses().at(0).clipboard, std::optional<std::string>("Batch Text."));
}

// ---- kept recordings and the retry ----------------------------------------------------------------

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RetryTest : public SessionTest {
 protected:
  // A dictation of `secs` whose transcription comes back empty: lost, its recording kept.
  Run lose(double secs) {
    backend_->locked([&] {
      backend_->token_status = 500;
      backend_->stt_text = "";
      return 0;
    });
    Run run = dictate(secs);
    EXPECT_EQ(status().word, "error");
    return run;
  }
  // Clears what the last dictation left in the fakes, the back end and the log (not the recordings).
  void fresh() {
    backend_->reset();
    sounds_->clear();
    kp_->clear_record();
    pb_->clear_record();
    {
      std::lock_guard g(waits_mu_);
      waits_.clear();
      statuses_at_keys_.clear();
    }
    log_capture_start();
  }
  // Runs the retry to its end; returns the console.
  std::string retry() {
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(start_retry());
    EXPECT_TRUE(fakes::wait_until([] { return !_processing.load(); }, std::chrono::seconds(20)));
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(RetryTest, FailedBatchKeepsExactlyOneFileWithTheRecordedSamples) {
  Run run = lose(2);
  // The moment of failure is as it was.
  EXPECT_EQ(sounds_->played(), (std::vector<std::string>{"Tink", "Basso"}));
  EXPECT_EQ(run.console, kStarted + kBatch + kClear + kLost);
  EXPECT_TRUE(kp_->presses().empty());
  auto kept = kept_recordings();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_recording(kept[0].path), std::optional<std::string>(run.pcm));
  auto stt = backend_->locked([&] { return backend_->stt_reqs; });
  ASSERT_EQ(stt.size(), 1u);
  // The payload that was uploaded, kept whole.
  EXPECT_EQ(stt[0].body, providers::_compress_audio(file_text(kept[0].path)).first);
  EXPECT_EQ(file_text(kept[0].path), providers::_wav_from_pcm(run.pcm));
  auto lines = logs();
  EXPECT_THAT(lines, Contains("WARNING verloren (dur=2.0s, err=none)"));
  EXPECT_THAT(lines, Contains("INFO recording kept for retry: " + kept[0].path.filename().string()));
  EXPECT_EQ(lines.back(), "INFO session end");
}

TEST_F(RetryTest, DictationThatEndsWithTextRemovesItsRecording) {
  const auto older = keep_recording(std::string(32000, '\x01'));
  ASSERT_FALSE(older.empty());
  std::mutex at_upload_mu;  // written on the server's thread
  std::vector<std::string> at_upload;
  backend_->locked([&] {
    backend_->token_status = 500;
    backend_->on_stt = [&] {
      auto kept = kept_recordings();
      std::lock_guard g(at_upload_mu);
      for (const auto& k : kept) at_upload.push_back(k.path.filename().string());
    };
    return 0;
  });
  Run run = dictate(1);
  EXPECT_EQ(kp_->presses().at(0).clipboard, std::optional<std::string>("Batch Text"));
  // Written before the upload, removed once the text was there; the older one stays.
  std::lock_guard g(at_upload_mu);
  ASSERT_EQ(at_upload.size(), 2u);
  EXPECT_EQ(at_upload[1], older.filename().string());
  auto kept = kept_recordings();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].path, older);
  EXPECT_THAT(logs(), Not(Contains(StartsWith("INFO recording kept"))));
}

TEST_F(RetryTest, RealtimeDictationWritesNothing) {
  const auto gen = recordings_generation();
  dictate(1);
  EXPECT_EQ(kp_->presses().at(0).clipboard, std::optional<std::string>("Echtzeit Text"));
  EXPECT_EQ(recordings_generation(), gen);
  EXPECT_TRUE(kept_recordings().empty());
}

TEST_F(RetryTest, AWriteThatFailsNeverBlocksTheDictation) {
  std::ofstream(home_ / "plain-file") << "x";
  set_recordings_dir(home_ / "plain-file" / "recordings");
  backend_->locked([&] {
    backend_->token_status = 500;
    return 0;
  });
  dictate(1);
  EXPECT_EQ(kp_->presses().at(0).clipboard, std::optional<std::string>("Batch Text"));
  EXPECT_EQ(sounds_->played(), (std::vector<std::string>{"Tink", "Pop"}));
  EXPECT_THAT(logs(), Contains(StartsWith("WARNING recording not kept: ")));
  EXPECT_THAT(logs(), Contains("INFO ok len=10 src=batch dur=1.0s"));
  std::filesystem::remove(home_ / "plain-file");
}

TEST_F(RetryTest, WithTheBackEndUpPastesAndRemovesOnTheWorker) {
  Run lost = lose(2);
  const auto kept = kept_recordings();
  ASSERT_EQ(kept.size(), 1u);
  const std::string name = kept[0].path.filename().string();
  fresh();
  CLEAN_ON = true;
  AUTO_ENTER = true;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::thread::id paste_thread;
  kp_->set_on_post([&](int, bool) {
    if (paste_thread == std::thread::id()) paste_thread = std::this_thread::get_id();
  });
  backend_->locked([&] {
    backend_->stt_text = "nochmal text";
    backend_->clean_reply = "Nochmal Text.";
    backend_->on_stt = [gate] { gate.wait(); };
    return 0;
  });

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start_retry());  // returns while the transcription still waits
  EXPECT_TRUE(_processing.load());
  // A dictation pressed for meanwhile waits as any press does while the worker is busy.
  on_press(PTT_KEY.load());
  on_release(PTT_KEY.load());
  EXPECT_FALSE(mic_->is_open());
  EXPECT_FALSE(start_retry());  // one at a time
  go.set_value();
  ASSERT_TRUE(fakes::wait_until([] { return !_processing.load(); }, std::chrono::seconds(20)));
  const std::string console = ::testing::internal::GetCapturedStdout();

  auto stt = backend_->locked([&] { return backend_->stt_reqs; });
  ASSERT_EQ(stt.size(), 1u);
  EXPECT_EQ(stt[0].target, "/api_talvona_stt.php?secs=2&lang=de");
  EXPECT_EQ(
      stt[0].body,
      providers::_compress_audio(providers::_wav_from_pcm(lost.pcm)).first);  // as a dictation uploads it
  EXPECT_EQ(backend_->locked([&] { return backend_->status_at_stt; }), "transcribing");
  EXPECT_TRUE(backend_->locked([&] { return backend_->token_reqs; }).empty());
  auto presses = kp_->presses();
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].keycode, KC_V);
  EXPECT_EQ(presses[0].clipboard, std::optional<std::string>("Nochmal Text."));
  EXPECT_EQ(presses[1].keycode, KC_RETURN);
  EXPECT_NE(paste_thread, std::this_thread::get_id());
  EXPECT_EQ(pb_->content(), std::optional<std::string>("vorher"));
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Pop"});
  EXPECT_EQ(status().word, "idle");
  auto lines = logs();
  EXPECT_THAT(lines, Contains("INFO batch: 2.0s Audio -> Batch-STT (src=retry, file=" + name + ")"));
  EXPECT_THAT(lines, Contains("INFO ok len=13 src=retry+clean dur=2.0s"));
  EXPECT_THAT(lines, Contains("INFO auto-enter"));
  EXPECT_THAT(lines, Contains("INFO retry: busy, not started"));
  EXPECT_THAT(lines, Not(Contains(StartsWith("INFO session start"))));
  EXPECT_EQ(lines.back(), "INFO retry end");
  EXPECT_EQ(console, kBatch + kCleaning + kClear + ok_line("Nochmal Text."));
  EXPECT_TRUE(kept_recordings().empty());
  EXPECT_FALSE(controller_flags().recording);
}

TEST_F(RetryTest, WithTheBackEndDownKeepsTheFile) {
  lose(2);
  const auto before = kept_recordings();
  ASSERT_EQ(before.size(), 1u);
  const std::string payload = file_text(before[0].path);
  fresh();
  ::setenv("TALVONA_SERVICE_ORIGIN", "http://127.0.0.1:1", 1);
  const std::string console = retry();
  EXPECT_TRUE(kp_->presses().empty());
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Basso"});
  EXPECT_EQ(status().word, "error");
  auto lines = logs();
  EXPECT_THAT(lines, Contains("WARNING verloren (dur=2.0s, err=none)"));
  EXPECT_THAT(lines, Contains("INFO recording kept for retry: " + before[0].path.filename().string()));
  EXPECT_EQ(lines.back(), "INFO retry end");
  EXPECT_EQ(console, kBatch + kClear + kLost);
  const auto after = kept_recordings();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].path, before[0].path);
  EXPECT_EQ(file_text(after[0].path), payload);
}

TEST_F(RetryTest, TakesTheNewestAndLeavesTheNext) {
  Run first = lose(1);
  Run second = lose(3);
  ASSERT_EQ(kept_recordings().size(), 2u);
  fresh();
  backend_->locked([&] {
    backend_->stt_text = "Zweiter";
    return 0;
  });
  retry();
  auto stt = backend_->locked([&] { return backend_->stt_reqs; });
  ASSERT_EQ(stt.size(), 1u);
  EXPECT_EQ(
      stt[0].body,
      providers::_compress_audio(providers::_wav_from_pcm(second.pcm)).first);  // as a dictation uploads it
  EXPECT_THAT(logs(), Contains("INFO ok len=7 src=retry dur=3.0s"));
  auto kept = kept_recordings();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_recording(kept[0].path), std::optional<std::string>(first.pcm));
  EXPECT_DOUBLE_EQ(kept[0].secs, 1.0);
}

TEST_F(RetryTest, NothingKeptNothingSent) {
  retry();
  EXPECT_TRUE(backend_->locked([&] { return backend_->stt_reqs; }).empty());
  EXPECT_TRUE(sounds_->played().empty());
  EXPECT_THAT(logs(), Contains("INFO retry: nothing kept"));
  EXPECT_EQ(status().word, "idle");
}

TEST_F(RetryTest, AFileThatIsNoRecordingIsRemoved) {
  std::filesystem::create_directories(recordings_dir());
  std::ofstream(recordings_dir() / "2020-01-01_00-00-00.wav") << "garbage";
  retry();
  EXPECT_TRUE(backend_->locked([&] { return backend_->stt_reqs; }).empty());
  EXPECT_EQ(sounds_->played(), std::vector<std::string>{"Basso"});
  EXPECT_THAT(logs(), Contains("WARNING retry: unreadable recording 2020-01-01_00-00-00.wav"));
  EXPECT_TRUE(kept_recordings().empty());
}

// ---- the clean-up guard in a dictation ------------------------------------------------------------

TEST_F(SessionTest, CleanUpThatAnswersInsteadOfCleaningIsRejected) {
  const std::string question = "Kannst du mir sagen, wie das Wetter morgen in Hamburg wird?";
  backend_->locked([&] {
    backend_->token_status = 500;
    backend_->stt_text = question;
    backend_->clean_reply =
        "Morgen wird es in Hamburg bewölkt mit Temperaturen um 12 Grad und gelegentlichem Regen.";
    return 0;
  });
  CLEAN_ON = true;
  Run run = dictate(2);
  EXPECT_EQ(kp_->presses().at(0).clipboard, std::optional<std::string>(question));
  EXPECT_EQ(sounds_->played(), (std::vector<std::string>{"Tink", "Pop"}));
  auto lines = logs();
  EXPECT_THAT(lines, Contains("WARNING clean-up rejected (kept=36%, len=1.46)"));
  EXPECT_THAT(lines, Contains("INFO ok len=59 src=batch+clean dur=2.0s"));
  EXPECT_EQ(run.console, kStarted + kBatch + kCleaning + kClear + ok_line(question));
}

TEST_F(SessionTest, CleanUpThatTranslatesIsRejectedAndACleanedTextPasses) {
  backend_->locked([&] {
    backend_->token_status = 500;
    backend_->stt_text = "wie spät ist es jetzt in berlin";
    backend_->clean_reply = "What time is it now in Berlin?";
    return 0;
  });
  CLEAN_ON = true;
  dictate(1);
  EXPECT_EQ(kp_->presses().at(0).clipboard, std::optional<std::string>("wie spät ist es jetzt in berlin"));
  EXPECT_THAT(logs(), Contains(StartsWith("WARNING clean-up rejected (kept=28%, len=")));

  SetUp();
  backend_->locked([&] {
    backend_->token_status = 500;
    backend_->stt_text = "ähm wie spät ist es jetzt äh in berlin";
    backend_->clean_reply = "Wie spät ist es jetzt in Berlin?";
    return 0;
  });
  CLEAN_ON = true;
  dictate(1);
  EXPECT_EQ(kp_->presses().at(0).clipboard, std::optional<std::string>("Wie spät ist es jetzt in Berlin?"));
  EXPECT_THAT(logs(), Not(Contains(StartsWith("WARNING clean-up rejected"))));
}

// ---- soak -----------------------------------------------------------------------------------------

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(SessionTest, TwoHundredDictationsInARow) {
  session_waits().committed = 1.0;
  // Warm-up: the first dictation makes the lasting things (pool threads, device identity).
  dictate(0.2, 1600, false);
  const std::size_t fds_before = open_fds();
  int pasted = 0;
  for (int i = 0; i < 200; ++i) {
    sounds_->clear();
    kp_->clear_record();
    // Alternate the paths: realtime, batch without a link, and nothing recorded.
    switch (i % 3) {
      case 0:
        ::setenv("TALVONA_TOKEN_URL",
                 ("http://127.0.0.1:" + std::to_string(backend_->port) + "/token").c_str(), 1);
        dictate(0.3, 1600, false);
        break;
      case 1:
        ::setenv("TALVONA_TOKEN_URL", "http://127.0.0.1:1/token", 1);
        dictate(0.6, 1600, false);
        break;
      default:
        dictate(0, 1600, false);
    }
    ASSERT_FALSE(_processing.load()) << i;
    ASSERT_FALSE(mic_->is_open()) << i;
    if (!kp_->presses().empty()) ++pasted;
  }
  EXPECT_EQ(pasted, 134);
  ASSERT_TRUE(ws_->wait_done(5));
  // Lingering closes may hold a descriptor for a moment.
  EXPECT_TRUE(fakes::wait_until([&] { return open_fds() <= fds_before + 4; }, std::chrono::seconds(5)))
      << fds_before << " -> " << open_fds();
}

}  // namespace
