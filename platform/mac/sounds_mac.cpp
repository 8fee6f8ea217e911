// Sound cues on macOS: afplay on the system sound, detached.
#include <string>

#include "platform/process.h"
#include "platform/sounds.h"

namespace platform {
namespace {

class MacSounds final : public Sounds {
 public:
  void play(std::string_view name) override {
    spawn_detached({"afplay", "/System/Library/Sounds/" + std::string(name) + ".aiff"});
  }
};

}  // namespace

std::unique_ptr<Sounds> make_sounds() {
  return std::make_unique<MacSounds>();
}

}  // namespace platform
