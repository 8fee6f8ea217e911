#include <gtest/gtest.h>

#include <cstdint>

#include "providers/providers.h"

namespace {

std::uint32_t u32(const std::string& s, size_t at) {
  return static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8 |
         static_cast<std::uint8_t>(s[at + 2]) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

TEST(WavFromPcm, MatchesTheHeaderByteForByte) {
  // Built independently: "RIFF", 40, "WAVE", "fmt ", 16, PCM, mono, 16000, 32000, 2, 16, "data", 4.
  const std::string expected_hex =
      "524946462800000057415645666d74201000000001000100803e0000007d000002001000646174610400000001020304";
  std::string wav = providers::_wav_from_pcm(std::string("\x01\x02\x03\x04", 4));
  std::string hex;
  for (unsigned char c : wav) {
    const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(hex, expected_hex);
}

TEST(WavFromPcm, SizesFollowTheSamples) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{32000}, size_t{960'000}}) {
    std::string pcm(n, '\x7f');
    std::string wav = providers::_wav_from_pcm(pcm);
    ASSERT_EQ(wav.size(), 44 + n);
    EXPECT_EQ(u32(wav, 4), 36 + n);
    EXPECT_EQ(u32(wav, 40), n);
    EXPECT_EQ(wav.substr(44), pcm);  // samples unchanged, nothing after them
  }
}

}  // namespace
