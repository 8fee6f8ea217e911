// The AAC encoder lives in a module of its own (libtalvona_aac.so, aac_stream.cpp), loaded when the
// first dictation asks for an encoder and kept from then on. FFmpeg's libraries and the dozens of
// codec libraries they pull in would otherwise be mapped from the start: some 15 MB of resident
// memory for a program that may sit in the tray all day without a dictation.
#include "platform/module.h"
#include "providers/providers.h"

namespace providers {
namespace {

using Create = AacStream* (*)(std::size_t);

Create load() {
  return reinterpret_cast<Create>(platform::module_symbol("libtalvona_aac.so", "talvona_aac_create"));
}

}  // namespace

std::unique_ptr<AacStream> AacStream::create(std::size_t max_output) {
  Create make = load();
  return std::unique_ptr<AacStream>(make ? make(max_output) : nullptr);
}

bool _aac_in_process() {
  return load() != nullptr;
}

}  // namespace providers
