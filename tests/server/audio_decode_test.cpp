#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fakes/fake_tool.h"
#include "fakes/speech_like.h"
#include "platform/process.h"
#include "providers/providers.h"
#include "server/engines.h"

using backend::AudioError;
using backend::Pcm;

namespace {

void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}
std::string chunk(const std::string& id, const std::string& body) {
  std::string s = id;
  put32(s, static_cast<std::uint32_t>(body.size()));
  s += body;
  if (body.size() % 2) s += '\0';
  return s;
}
std::string fmt(unsigned format, unsigned channels, std::uint32_t rate, unsigned bits) {
  std::string f;
  put16(f, format);
  put16(f, channels);
  put32(f, rate);
  put32(f, rate * channels * bits / 8);
  put16(f, channels * bits / 8);
  put16(f, bits);
  return f;
}
std::string riff(const std::string& chunks) {
  std::string s = "RIFF";
  put32(s, static_cast<std::uint32_t>(4 + chunks.size()));
  return s + "WAVE" + chunks;
}
std::string samples(const std::vector<std::int16_t>& v) {
  std::string s;
  for (auto x : v) put16(s, static_cast<std::uint16_t>(x));
  return s;
}
std::vector<std::int16_t> tone(double hz, double secs, int rate, double amp = 8000) {
  std::vector<std::int16_t> v(static_cast<std::size_t>(secs * rate));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<std::int16_t>(amp * std::sin(2 * M_PI * hz * i / rate));
  return v;
}
// Interleaves channels frame by frame.
std::vector<std::int16_t> interleave(const std::vector<std::int16_t>& l, const std::vector<std::int16_t>& r) {
  std::vector<std::int16_t> v;
  for (std::size_t i = 0; i < l.size(); ++i) {
    v.push_back(l[i]);
    v.push_back(r[i]);
  }
  return v;
}
double rms(const Pcm& p) {
  double e = 0;
  for (auto s : p) e += static_cast<double>(s) * s;
  return p.empty() ? 0 : std::sqrt(e / static_cast<double>(p.size()));
}
// Sign changes per second: twice the frequency of a pure tone.
double crossings_per_second(const Pcm& p) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < p.size(); ++i) n += (p[i - 1] < 0) != (p[i] < 0);
  return static_cast<double>(n) * 16000.0 / static_cast<double>(p.size());
}
// The best normalised correlation of `b` against `a` over shifts up to `max_lag` samples.
double best_correlation(const Pcm& a, const Pcm& b, int max_lag) {
  double best = -1;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto j = static_cast<std::ptrdiff_t>(i) + lag;
      if (j < 0 || j >= static_cast<std::ptrdiff_t>(b.size())) continue;
      ab += static_cast<double>(a[i]) * b[j];
      aa += static_cast<double>(a[i]) * a[i];
      bb += static_cast<double>(b[j]) * b[j];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

const auto MONO = tone(440, 0.5, 16000);
const std::string MONO_DATA = samples(MONO);

struct WavCase {
  const char* name;
  std::string bytes;
  long samples;  // expected count; -1: AudioError
};

TEST(DecodeWav, TableOfHeaders) {
  std::string data_any = "data";
  put32(data_any, 0xFFFFFFFF);
  std::string data_zero = "data";
  put32(data_zero, 0);
  std::string data_long = "data";
  put32(data_long, static_cast<std::uint32_t>(MONO_DATA.size() + 100));
  std::string extensible = fmt(0xFFFE, 1, 16000, 16);
  put16(extensible, 22);
  put16(extensible, 16);
  put32(extensible, 0x4);
  extensible += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  std::string float_ext = extensible;
  float_ext[24] = 3;
  const auto good = riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", MONO_DATA));
  const long n = static_cast<long>(MONO.size());

  std::vector<WavCase> cases = {
      {"plain 16 kHz mono", good, n},
      {"LIST before fmt, odd chunk with pad byte between",
       riff(chunk("LIST", "INFOsoftware") + chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("junk", "abc") +
            chunk("data", MONO_DATA)),
       n},
      {"a longer fmt chunk",
       riff(chunk("fmt ", fmt(1, 1, 16000, 16) + std::string(2, '\0')) + chunk("data", MONO_DATA)), n},
      {"WAVE_FORMAT_EXTENSIBLE with PCM", riff(chunk("fmt ", extensible) + chunk("data", MONO_DATA)), n},
      {"data size all ones: to the end", riff(chunk("fmt ", fmt(1, 1, 16000, 16))) + data_any + MONO_DATA, n},
      {"data size 0: to the end", riff(chunk("fmt ", fmt(1, 1, 16000, 16))) + data_zero + MONO_DATA, n},
      {"odd byte at the end dropped", riff(chunk("fmt ", fmt(1, 1, 16000, 16))) + data_zero + MONO_DATA + "x",
       n},
      {"no samples", riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", "")), 0},
      {"8 kHz doubles", riff(chunk("fmt ", fmt(1, 1, 8000, 16)) + chunk("data", MONO_DATA)), 2 * n},
      {"data longer than the file", riff(chunk("fmt ", fmt(1, 1, 16000, 16))) + data_long + MONO_DATA, -1},
      {"header cut in the fmt chunk", good.substr(0, 30), -1},
      {"cut before the data chunk", good.substr(0, 36), -1},
      {"data before fmt", riff(chunk("data", MONO_DATA) + chunk("fmt ", fmt(1, 1, 16000, 16))), -1},
      {"no fmt at all", riff(chunk("data", MONO_DATA)), -1},
      {"fmt chunk too short",
       riff(chunk("fmt ", fmt(1, 1, 16000, 16).substr(0, 14)) + chunk("data", MONO_DATA)), -1},
      {"chunk size beyond the end", riff(chunk("fmt ", fmt(1, 1, 16000, 16))) + "LIST\xff\xff\xff\x7f" + "xx",
       -1},
      {"8-bit", riff(chunk("fmt ", fmt(1, 1, 16000, 8)) + chunk("data", MONO_DATA)), -1},
      {"24-bit", riff(chunk("fmt ", fmt(1, 1, 16000, 24)) + chunk("data", MONO_DATA.substr(0, 999))), -1},
      {"32-bit float", riff(chunk("fmt ", fmt(3, 1, 16000, 32)) + chunk("data", MONO_DATA)), -1},
      {"extensible float", riff(chunk("fmt ", float_ext) + chunk("data", MONO_DATA)), -1},
      {"A-law", riff(chunk("fmt ", fmt(6, 1, 8000, 16)) + chunk("data", MONO_DATA)), -1},
      {"no channels", riff(chunk("fmt ", fmt(1, 0, 16000, 16)) + chunk("data", MONO_DATA)), -1},
      {"rate 0", riff(chunk("fmt ", fmt(1, 1, 0, 16)) + chunk("data", MONO_DATA)), -1},
      {"big-endian RIFX", "RIFX" + good.substr(4), -1},
      {"not WAVE", good.substr(0, 8) + "AVI " + good.substr(12), -1},
      {"empty", "", -1},
      {"text", "hello, this is not audio", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.samples < 0) {
      EXPECT_THROW(backend::decode_wav(c.bytes), AudioError);
      continue;
    }
    Pcm p;
    ASSERT_NO_THROW(p = backend::decode_wav(c.bytes));
    // The resampler's filter may add or hold back a few samples at the edges.
    EXPECT_NEAR(static_cast<double>(p.size()), static_cast<double>(c.samples), 16.0);
    if (c.samples == n) {
      EXPECT_EQ(p, Pcm(MONO.begin(), MONO.end()));
    }
  }
}

TEST(DecodeWav, StereoAt44100IsMixedDownAndResampledKeepingPitchAndLevel) {
  auto l = tone(440, 1.0, 44100);
  auto both = riff(chunk("fmt ", fmt(1, 2, 44100, 16)) + chunk("data", samples(interleave(l, l))));
  Pcm p = backend::decode_wav(both);
  EXPECT_NEAR(static_cast<double>(p.size()), 16000, 16);
  EXPECT_NEAR(crossings_per_second(p), 880, 10);
  EXPECT_NEAR(rms(p), 8000 / std::sqrt(2.0), 200);

  // Opposite channels cancel: the mix is the average, not one side.
  std::vector<std::int16_t> r(l.size());
  for (std::size_t i = 0; i < l.size(); ++i) r[i] = static_cast<std::int16_t>(-l[i]);
  Pcm cancelled = backend::decode_wav(
      riff(chunk("fmt ", fmt(1, 2, 44100, 16)) + chunk("data", samples(interleave(l, r)))));
  EXPECT_LT(rms(cancelled), 5);
}

TEST(DecodeWav, RefusesMoreThanFifteenMinutes) {
  std::string head = riff(chunk("fmt ", fmt(1, 1, 8000, 16)));
  std::string data_any = "data";
  put32(data_any, 0xFFFFFFFF);
  const std::size_t fifteen_min = 15 * 60 * 8000;
  EXPECT_NO_THROW(backend::decode_wav(head + data_any + std::string(2 * fifteen_min, '\0')));
  EXPECT_THROW(backend::decode_wav(head + data_any + std::string(2 * (fifteen_min + 8000), '\0')),
               AudioError);
}

TEST(DecodeAudio, ContentTypeChoosesTheReader) {
  const auto good = riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", MONO_DATA));
  for (const char* type : {"audio/wav", "audio/x-wav", "Audio/WAV; codecs=1", " audio/wave "}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(backend::decode_audio(good, type).size(), MONO.size());
  }
  for (const char* type : {"", "audio/ogg", "audio/mpeg", "application/octet-stream", "audio/wavx"}) {
    SCOPED_TRACE(type);
    EXPECT_THROW(backend::decode_audio(good, type), AudioError);
  }
}

// What the program uploads: its own WAV payload compressed by its own `_compress_audio`.
class Mp4Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  static std::string upload(const Pcm& pcm) {
    auto wav = providers::_wav_from_pcm(
        std::string_view(reinterpret_cast<const char*>(pcm.data()), pcm.size() * sizeof(std::int16_t)));
    auto [body, type] = providers::_compress_audio(wav);
    EXPECT_EQ(type, "audio/mp4");
    return body;
  }
};

TEST_F(Mp4Upload, RoundTripKeepsLengthAndSignal) {
  auto t = tone(440, 2.0, 16000);
  struct Signal {
    const char* name;
    Pcm pcm;
    double min_correlation;
  } signals[] = {
      {"440 Hz tone", Pcm(t.begin(), t.end()), 0.95},
      {"speech-like",
       [] {
         auto bytes = fakes::speech_like_pcm(3.0);
         Pcm p(bytes.size() / 2);
         std::memcpy(p.data(), bytes.data(), p.size() * 2);
         return p;
       }(),
       0.8},
  };
  for (const auto& s : signals) {
    SCOPED_TRACE(s.name);
    Pcm back = backend::decode_audio(upload(s.pcm), "audio/mp4");
    // The encoder's priming samples are trimmed: the length is the recording's within 10 ms.
    EXPECT_NEAR(static_cast<double>(back.size()), static_cast<double>(s.pcm.size()), 160);
    EXPECT_GT(best_correlation(s.pcm, back, 100), s.min_correlation);
    EXPECT_NEAR(rms(back) / rms(s.pcm), 1.0, 0.25);
  }
}

TEST_F(Mp4Upload, BrokenOrForeignDataIsAnAudioError) {
  auto t = tone(440, 2.0, 16000);
  std::string good = upload(Pcm(t.begin(), t.end()));
  std::string flipped = good;
  for (std::size_t i = 0; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(~flipped[i]);
  std::string wav = riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", MONO_DATA));
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", std::string(5000, 'x')},
      {"a WAV", wav},
      {"first half", good.substr(0, good.size() / 2)},
      {"header only", good.substr(0, 40)},
      {"every seventh byte flipped", flipped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(backend::decode_audio(c.bytes, "audio/mp4"), AudioError);
  }
}

TEST_F(Mp4Upload, OnlyAacIsTaken) {
  auto t = tone(440, 1.0, 16000);
  fakes::TempDir dir;
  auto in = dir.path() / "in.wav", out = dir.path() / "alac.m4a";
  {
    std::ofstream f(in, std::ios::binary);
    f << riff(chunk("fmt ", fmt(1, 1, 16000, 16)) + chunk("data", samples(t)));
  }
  auto r = platform::run(
      {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", in.string(), "-c:a", "alac", out.string()});
  ASSERT_EQ(r.exit_code, 0);
  std::ifstream f(out, std::ios::binary);
  std::string alac((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(alac.substr(4, 4), "ftyp");
  EXPECT_THROW(backend::decode_audio(alac, "audio/mp4"), AudioError);
}

}  // namespace
