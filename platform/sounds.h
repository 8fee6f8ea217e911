// Short sound cues played by name ("Tink", "Pop", "Basso", "Funk") without waiting.
#pragma once

#include <memory>
#include <string_view>

namespace platform {

class Sounds {
 public:
  virtual ~Sounds() = default;
  // Starts playing and returns at once; a missing player or sound is ignored silently.
  virtual void play(std::string_view name) = 0;
};

// macOS: afplay on the system sound; Linux: the matching freedesktop theme sound.
std::unique_ptr<Sounds> make_sounds();

}  // namespace platform
