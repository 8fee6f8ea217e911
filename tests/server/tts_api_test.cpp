// The speech call of the service back end, over loopback with the program's own HTTP client: the
// voice it picks, the secret it checks, the bodies it refuses, and real MP3 out of espeak-ng.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/engine_setup.h"
#include "server/engines.h"
#include "service/http.h"
#include "service_fixture.h"
#include "tests/server/mp3_check.h"

namespace backend::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPath = "/api_talvona_tts.php";

// Stands in for espeak-ng: remembers the voice and text, answers fixed bytes.
struct RecordingSpeech {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // (text, voice)
  Engines engines() {
    Engines e;
    e.speak = [this](const std::string& text, const std::string& voice) {
      std::lock_guard lock(mu);
      calls.emplace_back(text, voice);
      return std::string("ID3 fake");
    };
    return e;
  }
};

device::Response speak_call(const Service& s, const std::string& query, std::string body,
                            std::optional<std::string> secret = "", std::string method = "POST") {
  device::Request req;
  req.method = std::move(method);
  req.url = s.origin() + kPath + query;
  if (secret) req.headers.emplace_back("X-Morva-Secret", *secret);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = 30s;
  return device::http_request(req);
}

std::string text_body(const std::string& text) {
  return json{{"text", text}}.dump();
}

TEST(ServerSpeech, VoiceByIdentifierElseByLanguageElseEnglish) {
  RecordingSpeech speech;
  ServiceOptions o;
  o.engines = speech.engines();
  Service s(o);
  struct Case {
    std::string query;
    long status;
    std::string voice;  // what the engine was asked for (when it was)
  };
  const std::vector<Case> cases = {
      {"?voice=talvonaVoiceFrLouise", 200, "fr+f3"},
      {"?voice=talvonaVoicePlMarcin&lang=de", 200, "pl"},  // a fixed voice wins
      {"?lang=de", 200, "de+f3"},
      {"?lang=IT", 200, "it+f3"},
      {"", 200, "en"},
      {"?voice=", 200, "en"},
      {"?voice=someOtherVoice1234567", 400, ""},
      {"?lang=nl", 400, ""},
      {"?lang=deutsch", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    {
      std::lock_guard lock(speech.mu);
      speech.calls.clear();
    }
    auto r = speak_call(s, c.query, text_body("  Guten Tag  "));
    EXPECT_EQ(r.status, c.status) << r.body;
    std::lock_guard lock(speech.mu);
    if (c.status == 200) {
      EXPECT_EQ(r.body, "ID3 fake");
      ASSERT_EQ(speech.calls.size(), 1u);
      EXPECT_EQ(speech.calls[0], std::make_pair(std::string("Guten Tag"), c.voice));
    } else {
      EXPECT_TRUE(speech.calls.empty());
      EXPECT_TRUE(json::parse(r.body).contains("error"));
    }
  }
}

TEST(ServerSpeech, TheSecretIsCheckedWhenTheServerHasOne) {
  struct Case {
    const char* name;
    std::string server_secret;
    std::optional<std::string> sent;
    long status;
  };
  const std::vector<Case> cases = {
      {"right secret", "pferd-42", "pferd-42", 200},
      {"wrong secret", "pferd-42", "pferd-43", 401},
      {"longer secret", "pferd-42", "pferd-42x", 401},
      {"empty secret", "pferd-42", "", 401},
      {"no header", "pferd-42", std::nullopt, 401},
      {"server without a secret, any header", "", "whatever", 200},
      {"server without a secret, no header", "", std::nullopt, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSpeech speech;
    ServiceOptions o;
    o.engines = speech.engines();
    o.api.tts_secret = c.server_secret;
    Service s(o);
    auto r = speak_call(s, "?lang=en", text_body("hello"), c.sent);
    EXPECT_EQ(r.status, c.status) << r.body;
    std::lock_guard lock(speech.mu);
    EXPECT_EQ(speech.calls.size(), c.status == 200 ? 1u : 0u);
  }
}

TEST(ServerSpeech, BadBodiesAre400AndOverlongTexts413) {
  RecordingSpeech speech;
  ServiceOptions o;
  o.engines = speech.engines();
  Service s(o);
  std::string longest;
  for (int i = 0; i < 5000; ++i) longest += "ü";
  struct Case {
    const char* name;
    std::string body;
    long status;
  };
  const std::vector<Case> cases = {
      {"not JSON", "text=hello", 400},
      {"a JSON array", R"(["hello"])", 400},
      {"no text", R"({"message":"hello"})", 400},
      {"text not a string", R"({"text":42})", 400},
      {"empty text", R"({"text":""})", 400},
      {"blank text", R"({"text":" \n\t "})", 400},
      {"empty body", "", 400},
      {"5,000 characters", text_body(longest), 200},
      {"5,001 characters", text_body(longest + "a"), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = speak_call(s, "", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  std::lock_guard lock(speech.mu);
  EXPECT_EQ(speech.calls.size(), 1u);
  EXPECT_EQ(speak_call(s, "", text_body("x"), "", "GET").status, 405);
}

TEST(ServerSpeech, WithoutASpeechEngineTheCallIs404) {
  Service s;
  EXPECT_EQ(speak_call(s, "?lang=de", text_body("Hallo")).status, 404);
}

TEST(ServerSpeech, AnswersMp3OfTheSpokenTextOutOfTheBox) {
  Options options;
  options.engine = "openai";  // no offline recogniser to warm up; speech is offline whatever the engine
  options.engine_key = "unused";
  ServiceOptions o;
  o.engines.speak = make_engines(options).speak;  // the server's own speech, as it starts
  o.api.tts_secret = "geheim";
  Service s(o);
  struct Case {
    std::string query;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"?lang=de", "Hallo, so klingt diese Stimme. Der Hund ist nicht hier."},
      {"?voice=talvonaVoiceEnOliver", "Hello, this is how this voice sounds. The cat is on the mat."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = speak_call(s, c.query, text_body(c.text), "geheim");
    ASSERT_EQ(r.status, 200) << r.body;
    auto pcm = decode_mp3_with_ffmpeg(r.body);
    ASSERT_FALSE(pcm.empty()) << "the answer is not MP3";
    const double secs = pcm.size() / 16000.0;
    EXPECT_GT(secs, 2.0);  // ten-odd words are a few seconds of speech
    EXPECT_LT(secs, 10.0);
    EXPECT_GT(rms(pcm), 0.02) << "the speech is (nearly) silent";
  }
}

}  // namespace
}  // namespace backend::testing
