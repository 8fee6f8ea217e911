#include <chrono>
#include <nlohmann/json.hpp>

#include "fakes/silent_server.h"
#include "provider_fixture.h"
#include "providers/providers.h"
#include "service/text.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace providers_test {
namespace {

const std::string WAV = providers::_wav_from_pcm(std::string("\x01\x02\x03\x04", 4));
const std::string WAV_B64 = "UklGRigAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQQAAAABAgME";
const std::string SYSTEM(providers::CLEAN_SYSTEM);

std::string gemini_reply(const std::string& text) {
  return json{{"candidates", {{{"content", {{"parts", {{{"text", text}}}}}}}}}}.dump();
}
std::string chat_reply(const std::string& content) {
  return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

TEST(CleanSystem, Is486CharactersWithTwoEmDashes) {
  EXPECT_EQ(device::utf8_length(providers::CLEAN_SYSTEM), 486u);
  size_t dashes = 0;
  for (size_t at = SYSTEM.find("\u2014"); at != std::string::npos; at = SYSTEM.find("\u2014", at + 1))
    ++dashes;
  EXPECT_EQ(dashes, 2u);
  EXPECT_NE(SYSTEM.find("input text \u2014 NEVER translate"), std::string::npos);
  EXPECT_NE(SYSTEM.find("cleaned text \u2014 no quotes"), std::string::npos);
  EXPECT_EQ(SYSTEM.rfind("You clean up dictated text. Tasks: remove filler words (uh, um,", 0), 0u);
}

TEST(CleanSystem, TheLanguageSentenceFollowsWhenACodeIsSet) {
  EXPECT_EQ(providers::_clean_instruction(""), SYSTEM);
  EXPECT_EQ(providers::_clean_instruction("fr"),
            SYSTEM + " The input language is 'fr'; reply in that language.");
}

using OpenAi = ProviderTest;
using Eleven = ProviderTest;
using Gemini = ProviderTest;
using Verify = ProviderTest;

TEST_F(OpenAi, TranscriptionSendsTheFormWithTheKey) {
  server.reply(200, R"({"text":" Guten Tag "})");
  for (std::string lang : {"de", ""}) {
    EXPECT_EQ(providers::stt("openai", "sk-1", WAV, lang), "Guten Tag");
    auto req = server.last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/audio/transcriptions");
    EXPECT_EQ(req.header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data", 0), 0u);
    EXPECT_EQ(req.files.find("model")->second.content, "whisper-1");
    EXPECT_EQ(req.files.count("language"), lang.empty() ? 0u : 1u);
    if (!lang.empty()) {
      EXPECT_EQ(req.files.find("language")->second.content, lang);
    }
    ASSERT_EQ(req.files.count("file"), 1u);
    EXPECT_EQ(req.files.find("file")->second.filename, "audio.wav");
    EXPECT_EQ(req.files.find("file")->second.content_type, "audio/wav");
    EXPECT_EQ(req.files.find("file")->second.content, WAV);  // uncompressed
    EXPECT_EQ(req.files.size(), lang.empty() ? 2u : 3u);
  }
}

TEST_F(Eleven, TranscriptionSendsTheFormWithTheKey) {
  server.reply(200, R"({"text":"hello","language_code":"en"})");
  for (std::string lang : {"en", ""}) {
    EXPECT_EQ(providers::stt("elevenlabs", "xi-1", WAV, lang), "hello");
    auto req = server.last();
    EXPECT_EQ(req.target, "/v1/speech-to-text");
    EXPECT_EQ(req.header("xi-api-key"), "xi-1");
    EXPECT_FALSE(req.has_header("Authorization"));
    EXPECT_EQ(req.files.find("model_id")->second.content, "scribe_v1");
    EXPECT_EQ(req.files.count("language_code"), lang.empty() ? 0u : 1u);
    EXPECT_EQ(req.files.find("file")->second.filename, "audio.wav");
    EXPECT_EQ(req.files.find("file")->second.content_type, "audio/wav");
    EXPECT_EQ(req.files.find("file")->second.content, WAV);
  }
}

TEST_F(ProviderTest, MultipartTranscriptionRepliesAndTheirResults) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool adapter_fails;
  } cases[] = {
      {200, R"({"text":"\tok\n"})", "ok", false},
      {200, R"({"text":null})", "", false},
      {200, R"({})", "", false},
      {400, R"({"text":"x"})", "", false},
      {200, R"([{"text":"x"}])", "", true},
      {200, "3.5", "", true},
      {200, "oops", "", true},
      {200, R"({"text":{"a":1}})", "", true},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    for (std::string p : {"openai", "elevenlabs"})
      EXPECT_EQ(providers::stt(p, "k", WAV), c.text) << p << c.body;
    EXPECT_EQ(thrown_kind([&] { providers::_openai_stt("k", WAV, ""); }) != "none", c.adapter_fails)
        << c.body;
    EXPECT_EQ(thrown_kind([&] { providers::_eleven_stt("k", WAV, ""); }) != "none", c.adapter_fails)
        << c.body;
  }
}

TEST_F(Gemini, TranscriptionSendsInlineBase64AndNamesNoLanguage) {
  server.reply(200, gemini_reply("  Transkript  "));
  EXPECT_EQ(providers::stt("gemini", "AIzaSy-Key_09", WAV, "de"), "Transkript");
  auto with_de = server.last();
  providers::stt("gemini", "AIzaSy-Key_09", WAV, "");
  auto without = server.last();

  EXPECT_EQ(with_de.method, "POST");
  EXPECT_EQ(with_de.path, "/v1beta/models/gemini-2.0-flash:generateContent");
  EXPECT_EQ(with_de.query, "key=AIzaSy-Key_09");  // appended unchanged
  EXPECT_FALSE(with_de.has_header("Authorization"));
  EXPECT_EQ(with_de.header("Content-Type"), "application/json");
  EXPECT_EQ(
      with_de.body,
      R"({"contents":[{"parts":[{"text":"Transcribe this audio verbatim. Output ONLY the transcript text, )"
      R"(no commentary."},{"inline_data":{"mime_type":"audio/wav","data":")" +
          WAV_B64 + R"("}}]}]})");
  EXPECT_EQ(with_de.target, without.target);
  EXPECT_EQ(with_de.body, without.body);
}

TEST_F(Gemini, RepliesAndTheirResults) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {200, gemini_reply(" fine "), "fine"},
      {200, gemini_reply(" \n "), ""},
      {200, R"({})", ""},
      {200, R"({"candidates":[]})", ""},
      {200, R"({"candidates":[{"content":{"parts":[]}}]})", ""},
      {200, R"({"candidates":[{"content":{"parts":[{"text":7}]}}]})", ""},
      {200, R"({"candidates":{"content":1}})", ""},
      {200, "[]", ""},
      {200, "not json", ""},
      {429, gemini_reply("x"), ""},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    EXPECT_EQ(thrown_kind([&] { providers::_gemini_stt("k", WAV, ""); }), "none") << c.body;
    EXPECT_EQ(providers::stt("gemini", "k", WAV), c.text) << c.body;
    EXPECT_EQ(providers::clean("gemini", "k", " raw "), c.text.empty() ? " raw " : c.text) << c.body;
  }
}

TEST_F(OpenAi, CleanUpSendsTheChatRequestInItsOrder) {
  server.reply(200, chat_reply(" Clean text. "));
  EXPECT_EQ(providers::clean("openai", "sk-2", "  raw text ", "fr"), "Clean text.");
  auto req = server.last();
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-2");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(
      R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":""},{"role":"user","content":"raw text"}],)"
      R"("temperature":0.2})");
  expected["messages"][0]["content"] = SYSTEM + " The input language is 'fr'; reply in that language.";
  EXPECT_EQ(req.body, expected.dump());

  providers::clean("openai", "sk-2", "raw text", "");
  EXPECT_EQ(json::parse(server.last().body)["messages"][0]["content"], SYSTEM);
}

TEST_F(OpenAi, CleanUpRepliesAndTheirResults) {
  struct Case {
    int status;
    std::string body;
    std::string result;
  } cases[] = {
      {200, chat_reply("Done."), "Done."},
      {200, chat_reply("   "), " input "},
      {200, R"({"id":"x"})", " input "},
      {200, R"({"choices":[]})", " input "},
      {200, R"({"choices":[{"message":{"content":null}}]})", " input "},
      {200, "nope", " input "},
      {401, chat_reply("Done."), " input "},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    EXPECT_EQ(thrown_kind([&] { providers::_openai_clean("k", "input", ""); }), "none") << c.body;
    EXPECT_EQ(providers::clean("openai", "k", " input "), c.result) << c.body;
  }
}

TEST_F(Gemini, CleanUpPutsInstructionAndTextInOnePart) {
  server.reply(200, gemini_reply("Fertig."));
  EXPECT_EQ(providers::clean("gemini", "g-key", " roh ", "de"), "Fertig.");
  auto req = server.last();
  EXPECT_EQ(req.path, "/v1beta/models/gemini-2.0-flash:generateContent");
  EXPECT_EQ(req.query, "key=g-key");
  EXPECT_FALSE(req.has_header("Authorization"));
  std::string prompt = SYSTEM + " The input language is 'de'; reply in that language.\n\nText:\nroh";
  EXPECT_EQ(req.body, (nlohmann::ordered_json{{"contents", {{{"parts", {{{"text", prompt}}}}}}}}.dump()));

  providers::clean("gemini", "g-key", "roh", "");
  EXPECT_EQ(json::parse(server.last().body)["contents"][0]["parts"][0]["text"], SYSTEM + "\n\nText:\nroh");
}

TEST_F(Verify, ChecksTheKeyWithOneGetPerService) {
  struct Case {
    std::string provider;
    std::string target;
    std::string header, value;
    std::string ok_text, fail_text;
  } cases[] = {
      {"openai", "/v1/models", "Authorization", "Bearer K", "OpenAI ok", "OpenAI HTTP 401"},
      {"elevenlabs", "/v1/user", "xi-api-key", "K", "ElevenLabs ok", "ElevenLabs HTTP 401"},
      {"gemini", "/v1beta/models?key=K", "", "", "Gemini ok", "Gemini HTTP 401"},
  };
  for (const auto& c : cases) {
    server.reply(200, "{}");
    EXPECT_EQ(providers::verify(c.provider, "K"), std::make_pair(true, c.ok_text));
    auto req = server.last();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, c.target);
    if (!c.header.empty()) {
      EXPECT_EQ(req.header(c.header), c.value);
    }
    server.reply(401, R"({"error":"invalid key"})");
    EXPECT_EQ(providers::verify(c.provider, "K"), std::make_pair(false, c.fail_text));
  }
  server.reply(500, "");
  EXPECT_EQ(providers::verify("openai", "K"), std::make_pair(false, std::string("OpenAI HTTP 500")));
}

TEST_F(Verify, UnknownProvidersSendNothing) {
  for (std::string p : {"talvona", "OpenAI", ""})
    EXPECT_EQ(providers::verify(p, "K"), std::make_pair(false, std::string("unbekannter Provider")));
  EXPECT_EQ(server.count(), 0u);
}

TEST_F(Verify, TransportErrorsShowKindAndTheStartOfTheMessage) {
  point_all_at(closed_origin());
  auto [ok, info] = providers::verify("openai", "K");
  EXPECT_FALSE(ok);
  ASSERT_EQ(info.rfind("ConnectionError: ", 0), 0u) << info;
  std::string msg = info.substr(std::string("ConnectionError: ").size());
  EXPECT_FALSE(msg.empty());
  EXPECT_LE(msg.size(), 60u);

  fakes::SilentServer silent;
  point_all_at(silent.origin());
  std::tie(ok, info) = providers::verify("gemini", "K", 300ms);
  EXPECT_FALSE(ok);
  EXPECT_EQ(info.rfind("Timeout: ", 0), 0u) << info;
  EXPECT_EQ(info.find("key="), std::string::npos) << info;
}

}  // namespace
}  // namespace providers_test
