// Sound cues on Linux: the freedesktop sound theme's nearest sound, played by whichever player
// the desktop has.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sounds.h"

namespace platform {
namespace {

// The macOS cue names the program uses, mapped to sounds of the freedesktop theme.
std::string theme_sound(std::string_view name) {
  if (name == "Tink") return "message-new-instant";
  if (name == "Pop") return "complete";
  if (name == "Basso") return "dialog-error";
  if (name == "Funk") return "bell";
  return {};
}

class LinuxSounds final : public Sounds {
 public:
  void play(std::string_view name) override {
    std::string id = theme_sound(name);
    if (id.empty()) return;
    std::string file;
    for (const char* dir : {"/usr/share/sounds/freedesktop/stereo/"}) {
      for (const char* ext : {".oga", ".ogg", ".wav"}) {
        std::error_code ec;
        if (std::filesystem::exists(std::string(dir) + id + ext, ec)) {
          file = std::string(dir) + id + ext;
          break;
        }
      }
      if (!file.empty()) break;
    }
    if (file.empty()) return;
    for (const char* player : {"pw-play", "paplay", "aplay"}) {
      if (find_program(player)) {
        spawn_detached({player, file});
        return;
      }
    }
  }
};

}  // namespace

std::unique_ptr<Sounds> make_sounds() {
  return std::make_unique<LinuxSounds>();
}

}  // namespace platform
