// The service back end against the program's own service client, over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/speech_like.h"
#include "providers/providers.h"
#include "service/device_id.h"
#include "service/http.h"
#include "service/status.h"
#include "service/urls.h"
#include "service_fixture.h"

namespace backend::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kOther = "0123456789abcdef0123456789abcdef";

device::Response call(const std::string& method, const std::string& url, device::Headers headers = {},
                      std::string body = {}) {
  device::Request req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = 10s;
  return device::http_request(req);
}

std::string pcm_of_seconds(double secs) {
  std::string pcm(static_cast<std::size_t>(secs * 16000) * 2, '\0');
  for (std::size_t i = 0; i < pcm.size() / 2; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(i * 0.05));
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return pcm;
}

// A plain TCP connection for what a well-behaved client never does.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
  }
  ~RawClient() { ::close(fd_); }
  void send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything the server sends until it closes, or until `limit` passes. `closed` tells which.
  std::string read_all(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return got;
  }

 private:
  int fd_ = -1;
};

TEST(ServerContract, StatusRegistersTheDeviceAndCountsRepliesUntilTheThreadIsFetched) {
  ServiceOptions opt;
  opt.api.release.version = "1.0.7";
  Service svc(opt);
  const std::string me = device::device_id();

  auto status = device::refresh_status();
  EXPECT_EQ((*status)["app_version"], "1.0.7");
  EXPECT_EQ(device::contact_unread(), 0);
  EXPECT_EQ(svc.storage->threads().size(), 0u);

  svc.storage->append_message(me, "admin", "Hello from the makers", 1000);
  device::refresh_status();
  EXPECT_EQ(device::contact_unread(), 1);

  const json thread = device::contact_thread();
  ASSERT_EQ(thread.size(), 1u);
  EXPECT_EQ(thread[0]["sender"], "admin");
  EXPECT_EQ(thread[0]["body"], "Hello from the makers");
  device::refresh_status();
  EXPECT_EQ(device::contact_unread(), 0) << "fetching the thread marks the replies read";

  svc.storage->append_message(me, "admin", "And one more", 1001);
  device::refresh_status();
  EXPECT_EQ(device::contact_unread(), 1) << "a reply after the fetch is unread again";
}

TEST(ServerContract, SupportMessagesArriveAndStayWithTheirDevice) {
  Service svc;
  auto sent = device::contact_deliver("Das Diktat bricht ab – warum?");
  ASSERT_TRUE(sent.delivered);
  ASSERT_EQ(sent.thread.size(), 1u);
  EXPECT_EQ(sent.thread[0]["sender"], "user");
  EXPECT_EQ(sent.thread[0]["body"], "Das Diktat bricht ab – warum?");

  auto other = call("GET", device::CONTACT_URL(), {{"X-Talvona-Device", kOther}});
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(json::parse(other.body)["thread"], json::array()) << "another device sees nothing of it";

  const auto overview = svc.storage->threads();
  ASSERT_EQ(overview.size(), 1u);
  EXPECT_EQ(overview[0].device, device::device_id());
  EXPECT_EQ(overview[0].unread_user, 1);
}

TEST(ServerContract, TranscriptionTakesWavAndCompressedUploads) {
  Service svc;
  const std::string wav = providers::_wav_from_pcm(pcm_of_seconds(3.0));
  EXPECT_EQ(providers::_talvona_stt(device::device_id(), wav, "de"), "hello world");

  // The program compresses to AAC in MPEG-4 when that is smaller (both of these); the server decodes it.
  const std::string speech = providers::_wav_from_pcm(fakes::speech_like_pcm(4.0));
  EXPECT_EQ(providers::_talvona_stt(device::device_id(), speech, ""), "hello world");
  // The same audio sent uncompressed, as the program does when compression does not pay.
  auto plain = call("POST", device::TALVONA_STT_URL() + "?secs=3",
                    {{"X-Talvona-Device", kOther}, {"Content-Type", "audio/wav"}}, wav);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(json::parse(plain.body)["text"], "hello world");

  std::lock_guard lock(svc.transcriber->mu);
  ASSERT_EQ(svc.transcriber->samples.size(), 3u);
  EXPECT_EQ(svc.transcriber->langs[0], "de");
  EXPECT_EQ(svc.transcriber->langs[1], "");
  // AAC frames round the length up a little, but not by a tenth of a second.
  EXPECT_NEAR(static_cast<double>(svc.transcriber->samples[0]), 48000.0, 1600.0);
  EXPECT_NEAR(static_cast<double>(svc.transcriber->samples[1]), 64000.0, 1600.0);
  EXPECT_EQ(svc.transcriber->samples[2], 48000u) << "WAV is read sample for sample";
}

TEST(ServerContract, CleanUpVersionTokenAndDiskImage) {
  TempDir files;
  const auto dmg = files.path / "Talvona.dmg";
  std::ofstream(dmg, std::ios::binary) << std::string(200'000, 'D');
  ServiceOptions opt;
  opt.api.release = {"1.0.6", "https://dl.example.org/T.zip", "https://dl.example.org/T.dmg", "Fixes", "",
                     ""};
  opt.api.dmg_file = dmg;
  opt.engines.clean = [](const std::string& t, const std::string& lang) { return "[" + lang + "]" + t; };
  opt.engines.realtime_token = [](const std::string& device) { return "tok-" + device.substr(0, 4); };
  Service svc(opt);

  EXPECT_EQ(providers::_talvona_clean(device::device_id(), "hallo welt", "de"), "[de]hallo welt");

  auto v = call("GET", device::VERSION_URL());
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(
      v.body,
      R"({"version":"1.0.6","zip":"https://dl.example.org/T.zip","dmg":"https://dl.example.org/T.dmg","notes":"Fixes"})");
  svc.storage->set_release({"1.0.8", "z", "d", "n", "https://dl.example.org/t.tar.gz", std::string(64, 'a')});
  auto v2 = json::parse(call("GET", device::VERSION_URL()).body);
  EXPECT_EQ(v2["version"], "1.0.8");
  EXPECT_EQ(v2["linux"], "https://dl.example.org/t.tar.gz");
  EXPECT_EQ(v2["sha256"], std::string(64, 'a'));
  EXPECT_EQ(
      json::parse(call("POST", device::STATUS_URL(), {{"X-Talvona-Device", kOther}}).body)["app_version"],
      "1.0.8");

  auto t = call("POST", svc.origin() + "/api_talvona_token.php", {{"X-Talvona-Device", kOther}});
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(json::parse(t.body)["token"], "tok-0123");

  auto d = call("GET", device::FALLBACK_DMG());
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, std::string(200'000, 'D'));
}

TEST(ServerContract, WithoutRealtimeOrDiskImageThoseCallsAre404) {
  Service svc;
  EXPECT_EQ(call("POST", svc.origin() + "/api_talvona_token.php", {{"X-Talvona-Device", kOther}}).status,
            404);
  EXPECT_EQ(call("GET", svc.origin() + "/Talvona.dmg").status, 404);
  // With no clean-up engine the text comes back as it was.
  EXPECT_EQ(providers::_talvona_clean(device::device_id(), "so bleibt es", ""), "so bleibt es");
}

TEST(ServerContract, BadInputGetsAClearAnswerAndChangesNothing) {
  Service svc;
  const std::string dev = kOther;
  const std::string contact = svc.origin() + "/api_talvona_contact.php";
  const std::string stt = svc.origin() + "/api_talvona_stt.php";
  const std::string clean = svc.origin() + "/api_talvona_clean.php";
  const device::Headers json_type = {{"X-Talvona-Device", dev}, {"Content-Type", "application/json"}};
  struct Case {
    const char* what;
    std::string method, url;
    device::Headers headers;
    std::string body;
    long status;
  };
  const std::vector<Case> cases = {
      {"no device header", "POST", svc.origin() + "/api_talvona_status.php", {}, "", 400},
      {"upper-case device",
       "POST",
       svc.origin() + "/api_talvona_status.php",
       {{"X-Talvona-Device", "0123456789ABCDEF0123456789ABCDEF"}},
       "",
       400},
      {"short device", "GET", contact, {{"X-Talvona-Device", "abc"}}, "", 400},
      {"unknown path", "GET", svc.origin() + "/admin.php", {{"X-Talvona-Device", dev}}, "", 404},
      {"wrong method", "GET", svc.origin() + "/api_talvona_status.php", {{"X-Talvona-Device", dev}}, "", 405},
      {"not JSON", "POST", contact, json_type, "message=hi", 400},
      {"JSON array", "POST", contact, json_type, R"(["hi"])", 400},
      {"missing member", "POST", contact, json_type, R"({"msg":"hi"})", 400},
      {"wrong type", "POST", contact, json_type, R"({"message":5})", 400},
      {"blank message", "POST", contact, json_type, R"({"message":"  \n"})", 400},
      {"JSON over 64 KB", "POST", contact, json_type, R"({"message":")" + std::string(70'000, 'x') + "\"}",
       413},
      {"clean without text", "POST", clean, json_type, R"({"txt":"a"})", 400},
      {"audio of another type",
       "POST",
       stt + "?secs=1",
       {{"X-Talvona-Device", dev}, {"Content-Type", "text/plain"}},
       "abc",
       415},
      {"audio that does not decode",
       "POST",
       stt + "?secs=1",
       {{"X-Talvona-Device", dev}, {"Content-Type", "audio/wav"}},
       std::string(5000, 'x'),
       400},
      {"mp4 that does not decode",
       "POST",
       stt + "?secs=1",
       {{"X-Talvona-Device", dev}, {"Content-Type", "audio/mp4"}},
       std::string(5000, 'x'),
       400},
      {"secs not a number",
       "POST",
       stt + "?secs=abc",
       {{"X-Talvona-Device", dev}, {"Content-Type", "audio/wav"}},
       providers::_wav_from_pcm(pcm_of_seconds(1)),
       400},
      {"lang not a code",
       "POST",
       stt + "?secs=1&lang=de;rm",
       {{"X-Talvona-Device", dev}, {"Content-Type", "audio/wav"}},
       providers::_wav_from_pcm(pcm_of_seconds(1)),
       400},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.url, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (r.status != 200) {
      auto body = json::parse(r.body, nullptr, false);
      EXPECT_TRUE(body.is_object() && body.contains("error")) << c.what << ": " << r.body;
    }
  }
  EXPECT_TRUE(svc.storage->threads().empty());
  EXPECT_TRUE(svc.transcriber->samples.empty());
  EXPECT_EQ(svc.storage->unread_replies(dev), 0);
}

TEST(ServerLimits, AnOversizedUploadIsRefusedBeforeItsBodyIsSent) {
  Service svc;
  RawClient c(svc.server->port());
  c.send("POST /api_talvona_stt.php?secs=900 HTTP/1.1\r\nHost: x\r\nX-Talvona-Device: " + kOther +
         "\r\nContent-Type: audio/wav\r\nContent-Length: 30000000\r\n\r\n");
  bool closed = false;
  const std::string reply = c.read_all(5s, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_TRUE(closed);
}

TEST(ServerLimits, StalledClientsAreCut) {
  ServiceOptions opt;
  opt.server.header_timeout = 300ms;
  opt.server.body_timeout = 300ms;
  Service svc(opt);
  {
    RawClient head_stall(svc.server->port());
    head_stall.send("POST /api_talvona_status.php HTTP/1.1\r\nHost: x\r\n");
    bool closed = false;
    head_stall.read_all(5s, &closed);
    EXPECT_TRUE(closed) << "a head that never ends";
  }
  {
    RawClient body_stall(svc.server->port());
    body_stall.send("POST /api_talvona_contact.php HTTP/1.1\r\nHost: x\r\nX-Talvona-Device: " + kOther +
                    "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"message\":");
    bool closed = false;
    body_stall.read_all(5s, &closed);
    EXPECT_TRUE(closed) << "a body that never ends";
  }
  EXPECT_TRUE(svc.storage->threads().empty());
  // The server still answers.
  EXPECT_EQ(call("GET", device::VERSION_URL()).status, 200);
}

TEST(ServerLimits, ConnectionsBeyondTheCapGet503) {
  ServiceOptions opt;
  opt.server.max_connections = 2;
  Service svc(opt);
  RawClient a(svc.server->port()), b(svc.server->port());
  // Both idle connections are counted once the server has accepted them.
  a.send("GET /api_talvona_version.php HTTP/1.1\r\nHost: x\r\n\r\n");
  b.send("GET /api_talvona_version.php HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(a.read_all(1s).find("200 OK"), std::string::npos);
  EXPECT_NE(b.read_all(1s).find("200 OK"), std::string::npos);
  RawClient c(svc.server->port());
  EXPECT_EQ(c.read_all(5s).rfind("HTTP/1.1 503", 0), 0u);
}

TEST(ServerLimits, TheHourlyAudioQuotaAnswers429) {
  std::atomic<std::int64_t> now{1'000'000};
  ServiceOptions opt;
  opt.api.quota_secs_per_hour = 5;
  opt.clock = [&] { return now.load(); };
  Service svc(opt);
  const std::string wav = providers::_wav_from_pcm(pcm_of_seconds(3));
  const device::Headers h = {{"X-Talvona-Device", kOther}, {"Content-Type", "audio/wav"}};
  const std::string url = svc.origin() + "/api_talvona_stt.php?secs=3";
  EXPECT_EQ(call("POST", url, h, wav).status, 200);
  EXPECT_EQ(call("POST", url, h, wav).status, 429);
  now += 3601;
  EXPECT_EQ(call("POST", url, h, wav).status, 200) << "the hour has passed";
}

TEST(ServerLog, OneLinePerRequestWithoutIdentityOrBodies) {
  Service svc;
  const std::string me = device::device_id();
  device::contact_deliver("my secret words");
  call("GET", device::VERSION_URL());
  const std::string log = svc.access_log();
  EXPECT_NE(log.find("POST /api_talvona_contact.php 200"), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api_talvona_version.php 200"), std::string::npos) << log;
  EXPECT_NE(log.find(Api::device_tag(me)), std::string::npos);
  EXPECT_EQ(Api::device_tag(me).size(), 8u);
  EXPECT_EQ(log.find(me), std::string::npos) << "the full identity never reaches the log";
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST(ServerAdmin, TheCommandsWorkWhileTheServerRuns) {
  Service svc;
  const std::string me = device::device_id();
  device::contact_deliver("Hilfe bitte");
  const std::string data = (svc.dir.path / "data").string();
  const std::string exe = TALVONA_SERVER_EXE;
  const std::string out = (svc.dir.path / "out.txt").string();
  ASSERT_EQ(std::system((exe + " threads --data " + data + " > " + out).c_str()), 0);
  std::stringstream listing;
  listing << std::ifstream(out).rdbuf();
  EXPECT_NE(listing.str().find(me), std::string::npos) << listing.str();

  ASSERT_EQ(std::system((exe + " reply " + me + " 'Wir schauen nach' --data " + data).c_str()), 0);
  device::refresh_status();
  EXPECT_EQ(device::contact_unread(), 1);
  const json thread = device::contact_thread();
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(thread[1]["body"], "Wir schauen nach");

  ASSERT_EQ(
      std::system((exe +
                   " release 1.0.9 --zip https://dl.example.org/a.zip --dmg https://dl.example.org/a.dmg"
                   " --notes 'Neu' --linux https://dl.example.org/a.tar.gz --data " +
                   data)
                      .c_str()),
      0);
  const auto v = json::parse(call("GET", device::VERSION_URL()).body);
  EXPECT_EQ(v["version"], "1.0.9");
  EXPECT_EQ(v["linux"], "https://dl.example.org/a.tar.gz");
}

}  // namespace
}  // namespace backend::testing
