// Where FFmpeg's libraries are not part of the build (macOS), compression runs the system's own
// converter over the whole recording after it ends, and nothing is encoded while recording.
#include "providers/providers.h"

namespace providers {

std::unique_ptr<AacStream> AacStream::create(std::size_t) {
  return nullptr;
}

bool _aac_in_process() {
  return false;
}

}  // namespace providers
