// MP3 checked from outside: decoded by the ffmpeg tool (not by the code under test) into 16 kHz
// mono samples, with their loudness.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

namespace backend::testing {

inline std::vector<std::int16_t> decode_mp3_with_ffmpeg(const std::string& mp3) {
  platform::RunOptions o;
  o.input = mp3;
  o.timeout = std::chrono::milliseconds(30000);
  auto r = platform::run({"ffmpeg", "-v", "error", "-f", "mp3", "-i", "pipe:0", "-f", "s16le", "-ac", "1",
                          "-ar", "16000", "pipe:1"},
                         o);
  if (r.exit_code != 0) return {};
  std::vector<std::int16_t> pcm(r.out.size() / 2);
  std::memcpy(pcm.data(), r.out.data(), pcm.size() * 2);
  return pcm;
}

// Root mean square of the samples, in full-scale units (0 = silence).
inline double rms(const std::vector<std::int16_t>& pcm) {
  if (pcm.empty()) return 0;
  double sum = 0;
  for (auto s : pcm) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(pcm.size())) / 32768.0;
}

}  // namespace backend::testing
