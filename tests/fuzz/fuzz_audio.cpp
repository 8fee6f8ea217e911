// The audio readers of the back end take any upload: a WAV file read directly, or MPEG-4 audio
// through FFmpeg's demuxer and decoder. They either return samples or throw; nothing else. The first
// byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/engines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    const auto pcm = backend::decode_audio(bytes, data[0] & 1 ? "audio/mp4" : "audio/wav");
    (void)pcm;
  } catch (const backend::AudioError&) {
  }
  return 0;
}
