// The keys the program can be told to listen for, independent of any keyboard API.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// Left and right modifiers are distinct keys. Every key the listener cannot name is `other`.
enum class Key : std::uint8_t {
  other,
  alt_r,
  alt_l,
  cmd_r,
  cmd_l,
  ctrl_r,
  ctrl_l,
  shift_r,
  shift_l,
  f7,
  f8,
  f9,
  f10,
};

}  // namespace platform
