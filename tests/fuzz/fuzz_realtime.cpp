// The live transcription's message reader takes any text frame without throwing, and what it takes
// as audio reads back the same from the program's own chunk message.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/realtime.h"
#include "server/realtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parsed = backend::parse_realtime_message(in);
  if (auto* bad = std::get_if<backend::BadMessage>(&parsed)) {
    if (bad->why.empty()) std::abort();  // the error message needs a reason
    return 0;
  }
  const auto& chunk = std::get<backend::AudioChunk>(parsed);
  const std::string bytes(reinterpret_cast<const char*>(chunk.pcm.data()), chunk.pcm.size() * 2);
  auto again = backend::parse_realtime_message(dictate_rt::chunk_message(bytes, chunk.commit));
  const auto* same = std::get_if<backend::AudioChunk>(&again);
  if (!same || same->pcm != chunk.pcm || same->commit != chunk.commit) std::abort();
  return 0;
}
