#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/spoken.h"
#include "server/engines.h"

namespace {

const std::vector<std::string> SENTENCES = {
    "the weather is nice today and we will go for a walk in the park",
    "please send me the report before the meeting on friday",
    "she opened the window because the room was too warm",
};

class OfflineTranscriber : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& s : SENTENCES) {
      auto wav = fakes::flite_wav(s);
      if (!wav) GTEST_SKIP() << "flite is not installed";
      speech.push_back(backend::decode_wav(*wav));  // flite speaks at 8 kHz
    }
  }
  std::vector<backend::Pcm> speech;
};

TEST_F(OfflineTranscriber, RecognisesMostWordsOfSyntheticSpeech) {
  auto t = backend::make_offline_transcriber(1);
  std::size_t errors = 0, words = 0;
  for (std::size_t i = 0; i < SENTENCES.size(); ++i) {
    std::string heard = t->transcribe(speech[i], "en");
    SCOPED_TRACE(heard);
    auto ref = fakes::words_of(SENTENCES[i]);
    auto e = fakes::word_errors(ref, fakes::words_of(heard));
    EXPECT_LE(e * 10, ref.size() * 4) << "more than 40 % of the words wrong";
    errors += e;
    words += ref.size();
  }
  EXPECT_LE(errors * 10, words * 2) << errors << " word errors in " << words << " words";
}

TEST_F(OfflineTranscriber, EmptyAudioIsEmptyTextAndOtherLanguagesAreSaidOnce) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  struct Restore {
    std::shared_ptr<spdlog::logger> l;
    ~Restore() { spdlog::set_default_logger(l); }
  } restore{previous};

  auto t = backend::make_offline_transcriber(1);
  EXPECT_EQ(t->transcribe({}, "en"), "");
  EXPECT_LE(fakes::word_error_rate(SENTENCES[1], t->transcribe(speech[1], "")), 0.4);
  EXPECT_TRUE(sink->last_formatted().empty()) << "English needs no remark";
  EXPECT_LE(fakes::word_error_rate(SENTENCES[1], t->transcribe(speech[1], "de")), 0.4);
  EXPECT_LE(fakes::word_error_rate(SENTENCES[2], t->transcribe(speech[2], "fr")), 0.4);
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"de\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("English"), std::string::npos) << lines[0];
}

// Each call gets a decoder of its own: with one, the second waits; results never mix.
TEST_F(OfflineTranscriber, ConcurrentCallsWithOneAndWithTwoDecoders) {
  for (unsigned decoders : {1u, 2u}) {
    SCOPED_TRACE(decoders);
    auto t = backend::make_offline_transcriber(decoders);
    std::string heard[2];
    std::thread a([&] { heard[0] = t->transcribe(speech[0], "en"); });
    std::thread b([&] { heard[1] = t->transcribe(speech[2], "en"); });
    a.join();
    b.join();
    EXPECT_LE(fakes::word_error_rate(SENTENCES[0], heard[0]), 0.4) << heard[0];
    EXPECT_LE(fakes::word_error_rate(SENTENCES[2], heard[1]), 0.4) << heard[1];
  }
}

TEST_F(OfflineTranscriber, MissingModelFailsTheCallInsteadOfWaitingForever) {
  auto t = backend::make_offline_transcriber(2, "/nonexistent/model");
  EXPECT_EQ(t->transcribe({}, ""), "");
  EXPECT_THROW(t->transcribe(speech[0], "en"), std::runtime_error);
}

// The first decoder is at work while the others are still starting; the end waits for the one
// starting and frees everything.
TEST_F(OfflineTranscriber, DestroyedWhileItsDecodersAreStillStarting) {
  auto t = backend::make_offline_transcriber(3);
  EXPECT_FALSE(t->transcribe(speech[1], "en").empty());
  t.reset();
}

}  // namespace
