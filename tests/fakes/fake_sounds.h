// Sound cues recorded instead of played.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/sounds.h"

namespace fakes {

class FakeSounds : public platform::Sounds {
 public:
  void play(std::string_view name) override {
    std::lock_guard g(mu_);
    played_.emplace_back(name);
  }
  std::vector<std::string> played() const {
    std::lock_guard g(mu_);
    return played_;
  }
  void clear() {
    std::lock_guard g(mu_);
    played_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> played_;
};

}  // namespace fakes
