// Synthetic speech-like PCM (16-bit little-endian mono, 16,000 samples per second): voiced
// syllables with a wandering pitch, a few harmonics, pauses and a little noise. Deterministic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace fakes {

inline std::string speech_like_pcm(double seconds, unsigned seed = 7) {
  const int rate = 16000;
  const auto n = static_cast<std::size_t>(seconds * rate);
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 200.0);
  std::string pcm;
  pcm.reserve(n * 2);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / rate;
    double pitch = 150 + 40 * std::sin(2 * M_PI * 0.7 * t) + 20 * std::sin(2 * M_PI * 3.1 * t);
    phase += 2 * M_PI * pitch / rate;
    // Syllables about four times a second, with a pause every two seconds.
    double syllable = std::max(0.0, std::sin(2 * M_PI * 4.0 * t));
    double pause = std::fmod(t, 2.0) > 1.7 ? 0.0 : 1.0;
    double voiced = 0;
    for (int h = 1; h <= 6; ++h) voiced += std::sin(h * phase) / h;
    double v = 6000 * syllable * pause * voiced + noise(rng);
    auto s = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    pcm += static_cast<char>(s & 0xFF);
    pcm += static_cast<char>((s >> 8) & 0xFF);
  }
  return pcm;
}

}  // namespace fakes
