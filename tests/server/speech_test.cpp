// Offline speech: espeak-ng's voices by language and voice identifier, and the MP3 made of them,
// decoded again by the ffmpeg tool.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "server/engines.h"
#include "tests/server/mp3_check.h"

namespace backend {
namespace {

TEST(Speech, EveryLanguageAndVoiceHasAnEspeakVoice) {
  struct Case {
    const char* key;
    bool is_id;
    std::optional<std::string> voice;
  };
  const std::vector<Case> cases = {
      {"de", false, "de+f3"},
      {"en", false, "en"},
      {"fr", false, "fr+f3"},
      {"it", false, "it+f3"},
      {"es", false, "es"},
      {"pl", false, "pl"},
      {"nl", false, std::nullopt},
      {"", false, std::nullopt},
      {"talvonaVoiceDeLeonie", true, "de+f3"},
      {"talvonaVoiceEnOliver", true, "en"},
      {"talvonaVoiceFrLouise", true, "fr+f3"},
      {"talvonaVoiceItGiulia", true, "it+f3"},
      {"talvonaVoiceEsJavier", true, "es"},
      {"talvonaVoicePlMarcin", true, "pl"},
      {"talvonaVoiceDeleonie", true, std::nullopt},
      {"de", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.is_id ? speech_voice_for_id(c.key) : speech_voice_for_lang(c.key), c.voice);
  }
  // Every voice exists in espeak-ng.
  for (const char* lang : {"de", "en", "fr", "it", "es", "pl"}) {
    SCOPED_TRACE(lang);
    EXPECT_NO_THROW(synthesize("a", *speech_voice_for_lang(lang)));
  }
}

TEST(Speech, Mp3DecodesToAudibleSpeechOfThePlainLength) {
  const std::string text = "Hallo, so klingt diese Stimme. Der Hund ist nicht hier.";
  Speech s = synthesize(text, "de+f3");
  ASSERT_GT(s.rate, 8000);
  const double secs = static_cast<double>(s.samples.size()) / s.rate;
  // About a dozen syllables a second, as espeak-ng speaks by default.
  EXPECT_GT(secs, 2.0);
  EXPECT_LT(secs, 8.0);

  const std::string mp3 = encode_mp3(s);
  ASSERT_GT(mp3.size(), 1000u);
  auto pcm = testing::decode_mp3_with_ffmpeg(mp3);
  ASSERT_FALSE(pcm.empty()) << "ffmpeg could not decode the MP3";
  const double decoded_secs = pcm.size() / 16000.0;
  EXPECT_NEAR(decoded_secs, secs, 0.1 + secs * 0.05);  // the encoder adds a frame or two at most
  EXPECT_GT(testing::rms(pcm), 0.02) << "the speech is (nearly) silent";
}

TEST(Speech, SilenceAndTheEndOfTheTextSurviveEncoding) {
  // A length that is not a whole number of MP3 frames, all silence: the last part is not lost and
  // nothing audible is added.
  Speech s;
  s.rate = 22050;
  s.samples.assign(22050 + 500, 0);
  auto pcm = testing::decode_mp3_with_ffmpeg(encode_mp3(s));
  EXPECT_NEAR(pcm.size() / 16000.0, 1.0227, 0.1);
  EXPECT_LT(testing::rms(pcm), 0.001);
}

TEST(Speech, CallsFromSeveralThreadsTakeTurns) {
  // espeak-ng keeps one set of globals: calls that overlapped would hand their audio to each other
  // (one result twice as long, another empty) or crash. Its output varies a little from call to
  // call, so lengths are compared with some slack.
  const std::string text = "The cat is on the mat.";
  const double alone = static_cast<double>(synthesize(text, "en").samples.size());
  ASSERT_GT(alone, 0);
  std::vector<std::future<Speech>> runs;
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] { return synthesize(text, i % 2 ? "en" : "de"); }));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Speech s = runs[i].get();
    if (i % 2 == 1) {
      EXPECT_NEAR(static_cast<double>(s.samples.size()), alone, alone * 0.1) << "call " << i;
    }
  }
}

TEST(Speech, UnknownVoiceIsRefused) {
  EXPECT_THROW(synthesize("hello", "no-such-voice-xx"), SpeechError);
}

}  // namespace
}  // namespace backend
