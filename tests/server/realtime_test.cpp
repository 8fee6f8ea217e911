// Live transcription: the server's own single-use tokens, its WebSocket sessions with the offline
// engine against the program's own realtime client, and the session's refusals and limits, over
// loopback.
#include "server/realtime.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/realtime.h"
#include "fakes/spoken.h"
#include "platform/error.h"
#include "server/engines.h"
#include "service/device_id.h"
#include "service/hex.h"
#include "service/http.h"
#include "service_fixture.h"

namespace backend::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

const std::string kDeviceA = "0123456789abcdef0123456789abcdef";
const std::string kDeviceB = "fedcba9876543210fedcba9876543210";
const std::string kQuery =
    std::string(REALTIME_PATH) +
    "?model_id=scribe_v2_realtime&audio_format=pcm_16000&commit_strategy=manual&language_code=en";

// A WebSocket client that does what the program never does: other devices' headers, broken
// messages, binary frames, silence. Reads give up after 30 s instead of hanging the test.
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& target, const std::string& device = "") : ws_(ioc_) {
    auto& sock = ws_.next_layer();
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{30, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (!device.empty())
      ws_.set_option(websocket::stream_base::decorator(
          [device](websocket::request_type& r) { r.set("X-Talvona-Device", device); }));
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1", target, ec);
    status_ = res.result_int();
  }
  int status() const { return status_; }
  // The next text message; nothing once the server closed (its reason in close_reason()).
  std::optional<std::string> read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  json read_json() {
    auto m = read();
    return m ? json::parse(*m) : json();
  }
  void send(const std::string& message, bool binary = false) {
    ws_.binary(binary);
    beast::error_code ec;
    ws_.write(asio::buffer(message), ec);
  }
  websocket::close_reason close_reason() const { return ws_.reason(); }

 private:
  asio::io_context ioc_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  int status_ = 0;
};

std::string pcm_bytes(std::span<const std::int16_t> pcm) {
  return std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size() * sizeof(std::int16_t));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LiveTranscription : public ::testing::Test {
 protected:
  // One warm decoder for every case: each start costs about a second and 100 MB.
  static std::shared_ptr<Transcriber> engine() {
    static std::shared_ptr<Transcriber> e = make_offline_transcriber(1);
    return e;
  }

  void start(ServerConfig sc = {}, Engines engines = {}, ApiConfig api = {}) {
    ServiceOptions opt;
    opt.server = sc;
    opt.api = api;
    opt.engines = std::move(engines);
    if (!opt.engines.transcriber) opt.engines.transcriber = engine();
    opt.clock = [this] { return now.load(); };
    svc = std::make_unique<Service>(opt);
    setenv("TALVONA_TOKEN_URL", (svc->origin() + "/api_talvona_token.php").c_str(), 1);
  }
  void TearDown() override {
    svc.reset();
    unsetenv("TALVONA_TOKEN_URL");
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(svc->origin().substr(17))); }
  std::string ws_origin() const { return "ws://127.0.0.1:" + std::to_string(port()); }

  // The token call as a device makes it.
  device::Response token_call(const std::string& device) {
    device::Request req;
    req.method = "POST";
    req.url = svc->origin() + "/api_talvona_token.php";
    req.headers = {{"X-Talvona-Device", device}};
    req.timeout = 10s;
    return device::http_request(req);
  }
  std::string token_for(const std::string& device) {
    auto r = token_call(device);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("token", "");
  }
  int upgrade(const std::string& token, const std::string& device = "") {
    return WsClient(port(), kQuery + "&token=" + token, device).status();
  }

  std::atomic<std::int64_t> now{1'800'000'000};
  std::unique_ptr<Service> svc;
};

TEST_F(LiveTranscription, TokensAreSingleUseBoundToTheirDeviceAndLastAMinute) {
  start();
  const std::string first = token_for(kDeviceA);
  EXPECT_TRUE(std::regex_match(first, std::regex("[A-Za-z0-9_-]{43}"))) << first;
  EXPECT_NE(token_for(kDeviceA), first) << "every call a new token";

  // Time only moves forward here: an expired token's check drops every token expired by then.
  struct Case {
    const char* name;
    std::string token;   // "fresh": a new one for device A; "=…": this text; else a name kept
    std::int64_t later;  // seconds between the token call and the upgrade
    std::string device;  // the upgrade's X-Talvona-Device, if any
    int want;
  };
  const std::vector<Case> cases = {
      {"fresh", "reused", 0, "", 101},
      {"used once already", "reused", 0, "", 401},
      {"one second before it expires", "fresh", 59, "", 101},
      {"expired", "fresh", 60, "", 401},
      {"unknown", "=" + std::string(43, 'A'), 0, "", 401},
      {"empty", "=", 0, "", 401},
      {"shown with its own device", "fresh", 0, kDeviceA, 101},
      {"shown by another device", "theirs", 0, kDeviceB, 401},
      {"spent by the other device's try", "theirs", 0, kDeviceA, 401},
  };
  std::map<std::string, std::string> kept_tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token;
    if (c.token == "fresh")
      token = token_for(kDeviceA);
    else if (c.token.front() == '=')
      token = c.token.substr(1);
    else if (auto it = kept_tokens.find(c.token); it != kept_tokens.end())
      token = it->second;
    else
      token = kept_tokens[c.token] = token_for(kDeviceA);
    now += c.later;
    EXPECT_EQ(upgrade(token, c.device), c.want);
  }
  EXPECT_EQ(WsClient(port(), kQuery).status(), 401) << "no token at all";

  // Storage keeps the digest, never the token.
  const std::string kept = token_for(kDeviceB);
  const auto db = svc->dir.path / "data" / "talvona.db";
  const std::string files = read_file(db) + read_file(db.string() + "-wal");
  EXPECT_EQ(files.find(kept), std::string::npos);
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(kept.data()), kept.size(), digest);
  EXPECT_NE(files.find(device::to_hex(digest, 32)), std::string::npos);
  EXPECT_EQ(upgrade(kept), 101);
}

TEST_F(LiveTranscription, ProviderTokensLeaveTheUpgradeAloneAndTheSessionCapAnswers503) {
  {
    Engines with_provider;
    with_provider.realtime_token = [](const std::string&) { return std::string("from-the-provider"); };
    start({}, with_provider);
    EXPECT_EQ(json::parse(token_call(kDeviceA).body)["token"], "from-the-provider");
    EXPECT_EQ(upgrade("from-the-provider"), 404);
    svc.reset();
  }
  ServerConfig sc;
  sc.max_realtime_sessions = 1;
  start(sc);
  const std::string waiting = token_for(kDeviceA);
  {
    WsClient open(port(), kQuery + "&token=" + token_for(kDeviceA));
    ASSERT_EQ(open.status(), 101);
    EXPECT_EQ(open.read_json()["message_type"], "session_started");
    EXPECT_EQ(upgrade(waiting), 503);
  }
  // The refused token was not spent: once the first session has ended it is taken.
  int status = 0;
  for (int i = 0; i < 100 && (status = upgrade(waiting)) == 503; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status, 101);
}

TEST_F(LiveTranscription, MessagesTheServerCannotTakeGetAnErrorAndTheClose) {
  ServerConfig sc;
  sc.realtime.max_message_bytes = 64 * 1024;
  sc.realtime.max_queued_bytes = 16000;
  start(sc);
  const std::string half_second(16000, '\0');
  struct Case {
    const char* name;
    std::string message;
    bool binary;
    std::string type;  // empty: closed at once as too big, without a message
  };
  const std::vector<Case> cases = {
      {"not JSON", "hello", false, "error"},
      {"not an object", "[1,2]", false, "error"},
      {"no type", R"({"audio_base_64":""})", false, "error"},
      {"unknown type", R"({"message_type":"input_text","text":"x"})", false, "error"},
      {"audio not Base64", R"({"message_type":"input_audio_chunk","audio_base_64":"a*b="})", false, "error"},
      {"half a sample", R"({"message_type":"input_audio_chunk","audio_base_64":"AAAA"})", false, "error"},
      {"commit not a flag",
       R"({"message_type":"input_audio_chunk","audio_base_64":"AAAAAA==","commit":"yes"})", false, "error"},
      {"other sample rate", R"({"message_type":"input_audio_chunk","audio_base_64":"","sample_rate":8000})",
       false, "error"},
      {"binary frame", dictate_rt::chunk_message("ab", false), true, "error"},
      {"larger than a message may be", dictate_rt::chunk_message(std::string(60000, 'x'), false), false, ""},
      {"more audio waiting than allowed", dictate_rt::chunk_message(half_second + "xx", false), false,
       "queue_overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(port(), kQuery + "&token=" + token_for(kDeviceA));
    ASSERT_EQ(ws.status(), 101);
    EXPECT_EQ(ws.read_json()["message_type"], "session_started");
    ws.send(c.message, c.binary);
    if (c.type.empty()) {
      EXPECT_EQ(ws.read(), std::nullopt);
      EXPECT_EQ(ws.close_reason().code, websocket::close_code::too_big);
      continue;
    }
    const json reply = ws.read_json();
    EXPECT_EQ(reply.value("message_type", ""), c.type) << reply;
    EXPECT_NE(reply.value("error", ""), "") << reply;
    EXPECT_EQ(ws.read(), std::nullopt) << "the connection is closed after the error";
    EXPECT_EQ(ws.close_reason().code, websocket::close_code::policy_error);
  }
}

// Live audio counts against the device's hourly quota like uploads, one utterance at its commit;
// one connection takes several utterances.
TEST_F(LiveTranscription, LiveUtterancesCountAgainstTheHourlyQuota) {
  ApiConfig api;
  api.quota_secs_per_hour = 1.0;
  start({}, {}, api);
  WsClient ws(port(), kQuery + "&token=" + token_for(kDeviceA));
  ASSERT_EQ(ws.status(), 101);
  EXPECT_EQ(ws.read_json()["message_type"], "session_started");
  ws.send(dictate_rt::chunk_message(std::string(16000, '\0'), true));  // half a second
  EXPECT_EQ(ws.read_json().value("message_type", ""), "committed_transcript");
  ws.send(dictate_rt::chunk_message(std::string(24000, '\0'), true));  // three quarters more
  EXPECT_EQ(ws.read_json().value("message_type", ""), "quota_exceeded");
  EXPECT_EQ(ws.read(), std::nullopt);
}

TEST_F(LiveTranscription, AQuietSessionIsClosed) {
  ServerConfig sc;
  sc.realtime.idle = 300ms;
  start(sc);
  WsClient ws(port(), kQuery + "&token=" + token_for(kDeviceA));
  ASSERT_EQ(ws.status(), 101);
  EXPECT_EQ(ws.read_json()["message_type"], "session_started");
  ws.send(dictate_rt::chunk_message(std::string(3200, '\0'), false));
  EXPECT_EQ(ws.read(), std::nullopt);
  EXPECT_EQ(ws.close_reason().code, websocket::close_code::policy_error);
  EXPECT_EQ(std::string(ws.close_reason().reason.data(), ws.close_reason().reason.size()), "idle");
}

// The program's own client streams flite's speech in tenths of a second: partial transcripts come
// while it speaks, the committed one matches the batch transcription of the same audio, and the
// session gives its decoder back at the commit, so that a batch call goes through meanwhile.
TEST_F(LiveTranscription, TheProgramsClientStreamsSpeechAndGetsTheBatchText) {
  const std::string sentence = "please send me the report before the meeting on friday";
  auto wav = fakes::flite_wav(sentence);
  if (!wav) GTEST_SKIP() << "flite is not installed";
  const Pcm pcm = decode_wav(*wav);
  const std::string audio = pcm_bytes(pcm);
  start();

  const std::string token = dictate_rt::fetch_talvona_token();
  ASSERT_FALSE(token.empty());
  asio::io_context ioc;
  auto st = std::make_shared<dictate_rt::RtState>(ioc.get_executor());
  bool started = false;
  std::string partial_before_commit;
  std::future<std::string> batch_meanwhile;
  auto dictation = [&]() -> asio::awaitable<void> {
    using dictate_rt::Secs;
    auto link = co_await dictate_rt::rt_connect(
        dictate_rt::build_url(ws_origin(), "en", {}) + "&token=" + token, Secs(5));
    asio::co_spawn(ioc, dictate_rt::receiver(link, st), asio::detached);
    started = co_await st->started.wait(Secs(10));
    const std::size_t step = 3200, half = audio.size() / 2 / step * step;
    for (std::size_t at = 0; at < half; at += step)
      co_await dictate_rt::rt_send(link, dictate_rt::chunk_message(audio.substr(at, step), false));
    // Half the sentence is in: a partial transcript must come before anything is committed.
    asio::steady_timer pause(ioc);
    for (int i = 0; i < 600 && st->partial.empty(); ++i) {
      pause.expires_after(50ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    partial_before_commit = st->partial;
    for (std::size_t at = half; at < audio.size(); at += step)
      co_await dictate_rt::rt_send(
          link, dictate_rt::chunk_message(audio.substr(at, step), at + step >= audio.size()));
    co_await st->committed.wait(Secs(60));
    // The link is still open; the only decoder must be free again.
    batch_meanwhile = std::async(std::launch::async, [&] { return engine()->transcribe(pcm, "en"); });
    batch_meanwhile.wait_for(60s);
    st->stop = true;
    co_await dictate_rt::rt_close(link);
  };
  ::testing::internal::CaptureStdout();
  auto done = asio::co_spawn(ioc, dictation(), asio::use_future);
  ioc.run();
  const std::string console = ::testing::internal::GetCapturedStdout();
  done.get();

  EXPECT_TRUE(started);
  EXPECT_FALSE(partial_before_commit.empty());
  EXPECT_NE(console.find("🟢 " + dictate_rt::_first_chars(partial_before_commit, 72)), std::string::npos);
  EXPECT_TRUE(st->err.is_null()) << st->err;
  ASSERT_TRUE(st->text.has_value());
  ASSERT_EQ(batch_meanwhile.wait_for(0s), std::future_status::ready) << "the decoder was not given back";
  const std::string batch = batch_meanwhile.get();
  EXPECT_LE(fakes::word_error_rate(sentence, *st->text), 0.4) << *st->text;
  EXPECT_EQ(*st->text, batch);
}

// Over TLS with a certificate no system authority signed: without TALVONA_CA_FILE neither the token
// call nor the link trusts the back end; with it both go through, audio goes out in messages larger
// than one TLS record, and the link closes with TLS's closing message.
TEST_F(LiveTranscription, TheProgramsClientOverTlsTrustsTheGivenAuthority) {
  TempDir files;
  const auto cert = files.path / "cert.pem", key = files.path / "key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                           key.string() + " -out " + cert.string() + " -addext subjectAltName=IP:127.0.0.1" +
                           " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ServerConfig sc;
  sc.tls_cert = cert;
  sc.tls_key = key;
  start(sc);
  const std::string at = "127.0.0.1:" + std::to_string(svc->server->port());
  setenv("TALVONA_TOKEN_URL", ("https://" + at + "/api_talvona_token.php").c_str(), 1);
  struct CaFile {
    ~CaFile() { unsetenv("TALVONA_CA_FILE"); }
  } restore;
  using dictate_rt::Secs;
  auto connect = [&](const std::string& token) {
    asio::io_context ioc;
    auto f = asio::co_spawn(
        ioc,
        dictate_rt::rt_connect(dictate_rt::build_url("wss://" + at, "en", {}) + "&token=" + token, Secs(5)),
        asio::use_future);
    ioc.run();
    return f.get();
  };

  unsetenv("TALVONA_CA_FILE");
  device::Request req;
  req.method = "POST";
  req.url = "https://" + at + "/api_talvona_token.php";
  req.headers = {{"X-Talvona-Device", kDeviceA}};
  req.timeout = 10s;
  for (const char* step : {"token call", "link"}) {
    SCOPED_TRACE(step);
    try {
      if (std::string_view(step) == "link")
        connect("x");
      else
        device::http_request(req);
      ADD_FAILURE() << "an unknown authority was trusted";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.kind(), "TLSError") << e.what();
    }
  }

  setenv("TALVONA_CA_FILE", cert.c_str(), 1);
  const std::string token = dictate_rt::fetch_talvona_token();
  ASSERT_FALSE(token.empty());
  asio::io_context ioc;
  auto st = std::make_shared<dictate_rt::RtState>(ioc.get_executor());
  bool started = false, committed = false;
  auto dictation = [&]() -> asio::awaitable<void> {
    auto link = co_await dictate_rt::rt_connect(
        dictate_rt::build_url("wss://" + at, "en", {}) + "&token=" + token, Secs(5));
    asio::co_spawn(ioc, dictate_rt::receiver(link, st), asio::detached);
    started = co_await st->started.wait(Secs(10));
    // A second of silence: about 43 KB of Base64, several TLS records in one message.
    co_await dictate_rt::rt_send(link, dictate_rt::chunk_message(std::string(32000, '\0'), true));
    committed = co_await st->committed.wait(Secs(30));
    st->stop = true;
    co_await dictate_rt::rt_close(link);
  };
  auto done = asio::co_spawn(ioc, dictation(), asio::use_future);
  ioc.run();
  done.get();
  EXPECT_TRUE(started);
  EXPECT_TRUE(committed);
  EXPECT_TRUE(st->err.is_null()) << st->err;
  EXPECT_TRUE(st->text.has_value());
}

}  // namespace
}  // namespace backend::testing
