#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "fakes/silent_server.h"
#include "fakes/speech_like.h"
#include "platform/process.h"
#include "provider_fixture.h"
#include "providers/providers.h"

using namespace std::chrono_literals;

namespace providers_test {

std::string closed_origin() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound, never listening
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

namespace {

const std::string DEV = "0123456789abcdef0123456789abcdef";

using ManagedStt = ProviderTest;
using ManagedClean = ProviderTest;

TEST_F(ManagedStt, SecsAndLangInTheQuery) {
  struct Case {
    std::string wav;
    std::string lang;
    std::string query;
  } cases[] = {
      {providers::_wav_from_pcm(std::string(32000, 'a')), "", "secs=1"},
      {providers::_wav_from_pcm(std::string(31999, 'a')), "", "secs=0"},
      {providers::_wav_from_pcm(std::string(160000, 'a')), "de", "secs=5&lang=de"},
      {providers::_wav_from_pcm(""), "", "secs=0"},
      {"short", "en", "secs=0&lang=en"},  // shorter than a header
  };
  server.reply(200, R"({"text":"x"})");
  for (const auto& c : cases) {
    EXPECT_EQ(providers::stt("talvona", DEV, c.wav, c.lang), "x");
    auto req = server.last();
    EXPECT_EQ(req.path, "/api_talvona_stt.php");
    EXPECT_EQ(req.query, c.query);
  }
}

TEST_F(ManagedStt, SendsTheRawPayloadWithTheDeviceAndItsContentType) {
  // Too short for the compressed form (its MPEG-4 boxes alone) to come out smaller.
  std::string wav = providers::_wav_from_pcm(std::string(200, '\x01'));
  server.reply(200, R"({"text":"hallo"})");
  providers::stt("talvona", DEV, wav, "de");
  auto req = server.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("X-Talvona-Device"), DEV);
  EXPECT_EQ(req.header("Content-Type"), "audio/wav");
  EXPECT_EQ(req.body, wav);
  EXPECT_FALSE(req.has_header("Authorization"));
  EXPECT_FALSE(req.has_header("xi-api-key"));
}

TEST_F(ManagedStt, UploadsCompressedAudioWhenAConverterIsThere) {
  fakes::EnvGuard real_path("PATH", "/usr/local/bin:/usr/bin:/bin");
  if (!providers::_aac_in_process() && !platform::find_program("afconvert"))
    GTEST_SKIP() << "no AAC encoder in this build and no afconvert";
  std::string wav = providers::_wav_from_pcm(fakes::speech_like_pcm(4.0));
  server.reply(200, R"({"text":"ok"})");
  EXPECT_EQ(providers::stt("talvona", DEV, wav, ""), "ok");
  auto req = server.last();
  EXPECT_EQ(req.query, "secs=4");  // counted on the WAV payload, not on the upload
  EXPECT_EQ(req.header("Content-Type"), "audio/mp4");
  EXPECT_LT(req.body.size(), wav.size() / 5);
}

TEST_F(ManagedStt, RepliesAndTheirResults) {
  struct Case {
    int status;
    std::string body;
    std::string text;    // what stt returns
    bool adapter_fails;  // _talvona_stt itself throws
  } cases[] = {
      {200, R"({"text":"  Hallo Welt \n"})", "Hallo Welt", false},
      {200, R"({"text":""})", "", false},
      {200, R"({"text":null})", "", false},
      {200, R"({"other":1})", "", false},
      {500, R"({"text":"x"})", "", false},
      {401, "denied", "", false},
      {200, R"(["text"])", "", true},
      {200, "42", "", true},
      {200, "not json", "", true},
      {200, "", "", true},
      {200, R"({"text":5})", "", true},
      {200, R"({"text":["a"]})", "", true},
  };
  std::string wav = providers::_wav_from_pcm(std::string(100, 'a'));
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    EXPECT_EQ(providers::stt("talvona", DEV, wav), c.text) << c.body;
    EXPECT_EQ(thrown_kind([&] { providers::_talvona_stt(DEV, wav, ""); }) != "none", c.adapter_fails)
        << c.body;
  }
}

TEST_F(ManagedClean, SendsTheTrimmedTextAsJsonWithTheDevice) {
  server.reply(200, R"({"text":"Sauber."})");
  EXPECT_EQ(providers::clean("talvona", DEV, "  äh roh text \n", "de"), "Sauber.");
  auto req = server.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api_talvona_clean.php");
  EXPECT_EQ(req.query, "lang=de");
  EXPECT_EQ(req.header("X-Talvona-Device"), DEV);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"text", "äh roh text"}}));

  providers::clean("talvona", DEV, "text", "");
  EXPECT_EQ(server.last().target, "/api_talvona_clean.php");
}

TEST_F(ManagedClean, RepliesAndTheirResults) {
  const std::string input = "  roh text ";
  struct Case {
    int status;
    std::string body;
    std::string result;
  } cases[] = {
      {200, R"({"text":" Roher Text. "})", "Roher Text."},
      // Nothing usable from the service: the text that was sent, trimmed.
      {200, R"({"text":""})", "roh text"},
      {200, R"({"text":"  "})", "roh text"},
      {200, R"({"text":null})", "roh text"},
      {200, R"({})", "roh text"},
      {503, R"({"text":"x"})", "roh text"},
      // An unreadable reply: the input unchanged.
      {200, R"([1])", input},
      {200, "7", input},
      {200, "<html>", input},
      {200, R"({"text":true})", input},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    EXPECT_EQ(providers::clean("talvona", DEV, input), c.result) << c.body;
  }
}

TEST_F(ProviderTest, NothingIsSentForUnknownNamesOrBlankText) {
  std::string wav = providers::_wav_from_pcm(std::string(100, 'a'));
  EXPECT_EQ(providers::stt("Talvona", DEV, wav), "");
  EXPECT_EQ(providers::stt("", DEV, wav), "");
  EXPECT_EQ(providers::stt("whisper", DEV, wav), "");
  for (std::string provider : {"elevenlabs", "Talvona", "unknown"})
    EXPECT_EQ(providers::clean(provider, DEV, " some text "), " some text ");
  for (std::string blank : {"", "   ", "\n\t \u00a0\u3000"})
    EXPECT_EQ(providers::clean("talvona", DEV, blank), blank);
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(ProviderTest, TransportFailuresFailTheAdaptersAndTheDispatchersAbsorbThem) {
  std::string wav = providers::_wav_from_pcm(std::string(100, 'a'));
  {
    fakes::SilentServer silent;
    point_all_at(silent.origin());
    EXPECT_EQ(thrown_kind([&] { providers::_talvona_stt(DEV, wav, "", 300ms); }), "Timeout");
    EXPECT_EQ(thrown_kind([&] { providers::_talvona_clean(DEV, "t", "", 300ms); }), "Timeout");
  }
  point_all_at(closed_origin());
  EXPECT_EQ(thrown_kind([&] { providers::_talvona_stt(DEV, wav, ""); }), "ConnectionError");
  EXPECT_EQ(providers::stt("talvona", DEV, wav), "");
  EXPECT_EQ(providers::clean("talvona", DEV, " text "), " text ");
  for (std::string p : {"openai", "gemini", "elevenlabs"}) EXPECT_EQ(providers::stt(p, "k", wav), "") << p;
  for (std::string p : {"openai", "gemini"}) EXPECT_EQ(providers::clean(p, "k", " text "), " text ") << p;
}

}  // namespace
}  // namespace providers_test
