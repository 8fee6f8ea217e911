// What a configuration makes of the engines (the provider ones against loopback stand-ins), and
// the service over HTTPS.
#include "server/engine_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/recording_server.h"
#include "service_fixture.h"

namespace backend::testing {
namespace {

using nlohmann::json;

class ProviderOrigin {
 public:
  ProviderOrigin(const char* name, const std::string& origin) : name_(name) {
    setenv(name, origin.c_str(), 1);
  }
  ~ProviderOrigin() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(EngineSetup, ProviderEnginesForwardWithTheServersKey) {
  fakes::RecordingServer provider;
  ProviderOrigin openai("TALVONA_OPENAI_ORIGIN", provider.origin());
  Options o;
  o.engine = "openai";
  o.engine_key = "sk-team";
  o.clean = "openai";
  o.clean_key = "sk-clean";
  Engines e = make_engines(o);

  provider.reply(200, R"({"text":"from the provider"})");
  const Pcm pcm(16000, 100);
  EXPECT_EQ(e.transcriber->transcribe(pcm, "de"), "from the provider");
  auto stt = provider.last();
  EXPECT_EQ(stt.header("Authorization"), "Bearer sk-team");
  ASSERT_TRUE(stt.files.count("file"));
  EXPECT_EQ(stt.files.find("file")->second.content.size(), 44u + 32000u) << "the audio goes on as WAV";

  provider.reply(200, R"({"choices":[{"message":{"content":"Sauber."}}]})");
  EXPECT_EQ(e.clean("sauber", "de"), "Sauber.");
  EXPECT_EQ(provider.last().header("Authorization"), "Bearer sk-clean");

  // A provider that fails gives no text, which the service turns into 502, never the raw input.
  provider.reply(500, R"({"error":"down"})");
  EXPECT_THROW(e.clean("sauber", "de"), std::exception);
  EXPECT_FALSE(e.realtime_token) << "no ElevenLabs key, no realtime";
}

TEST(EngineSetup, AnElevenLabsKeyHandsOutRealtimeTokens) {
  fakes::RecordingServer provider;
  ProviderOrigin eleven("TALVONA_ELEVENLABS_ORIGIN", provider.origin());
  Options o;
  o.elevenlabs_key = "xi-team";
  o.decoders = 1;
  Engines e = make_engines(o);
  ASSERT_TRUE(e.realtime_token);
  provider.reply(200, R"({"token":"single-use"})");
  EXPECT_EQ(e.realtime_token("0123456789abcdef0123456789abcdef"), "single-use");
  EXPECT_EQ(provider.last().header("xi-api-key"), "xi-team");
  EXPECT_EQ(provider.last().method, "POST");
  provider.reply(401, R"({"detail":"bad key"})");
  EXPECT_THROW(e.realtime_token("0123456789abcdef0123456789abcdef"), std::exception);
}

TEST(ServerTls, AnswersOverHttpsWithTheGivenCertificate) {
  TempDir files;
  const auto cert = files.path / "cert.pem", key = files.path / "key.pem";
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
                           key.string() + " -out " + cert.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ServiceOptions opt;
  opt.server.tls_cert = cert;
  opt.server.tls_key = key;
  opt.api.release.version = "1.0.6";
  Service svc(opt);
  const std::string out = (files.path / "reply.json").string();
  const std::string get = "curl -s --cacert " + cert.string() + " -o " + out +
                          " https://127.0.0.1:" + std::to_string(svc.server->port()) +
                          "/api_talvona_version.php";
  ASSERT_EQ(std::system(get.c_str()), 0);
  std::ifstream in(out);
  const json reply = json::parse(in, nullptr, false);
  EXPECT_EQ(reply["version"], "1.0.6");
  // Plain HTTP on the TLS port gets nothing.
  const std::string plain =
      "curl -s -m 5 -o /dev/null http://127.0.0.1:" + std::to_string(svc.server->port()) +
      "/api_talvona_version.php";
  EXPECT_NE(std::system(plain.c_str()), 0);
}

TEST(ServerTls, AMissingCertificateIsRefusedAtStart) {
  TempDir files;
  Service plain;  // keeps storage and the api alive for the attempt below
  ServerConfig cfg;
  cfg.tls_cert = files.path / "none.pem";
  cfg.tls_key = files.path / "none.key";
  EXPECT_THROW(HttpServer(*plain.api, cfg), std::runtime_error);
}

}  // namespace
}  // namespace backend::testing
