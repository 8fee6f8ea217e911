#include "platform/mac/mac_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using platform::Key;
using platform::mac::key_for_keycode;
using platform::mac::modifier_down;

TEST(mac_keys, VirtualKeyCodesNameTheirKeys) {
  const struct {
    int code;
    Key key;
  } cases[] = {{61, Key::alt_r},  {58, Key::alt_l},   {54, Key::cmd_r},   {55, Key::cmd_l}, {62, Key::ctrl_r},
               {59, Key::ctrl_l}, {60, Key::shift_r}, {56, Key::shift_l}, {98, Key::f7},    {100, Key::f8},
               {101, Key::f9},    {109, Key::f10},    {9, Key::other},    {57, Key::other}, {63, Key::other},
               {99, Key::other},  {-1, Key::other}};
  for (const auto& c : cases) EXPECT_EQ(key_for_keycode(c.code), c.key) << "key code " << c.code;
}

// Flags of a real keyboard: the side-independent bit plus the bit of each side that is down.
constexpr std::uint64_t kAlt = 0x80000, kCmd = 0x100000, kCtl = 0x40000, kShift = 0x20000;
constexpr std::uint64_t kLAlt = 0x20, kRAlt = 0x40, kLCmd = 0x8, kRCmd = 0x10, kLCtl = 0x1, kRCtl = 0x2000,
                        kLShift = 0x2, kRShift = 0x4;

TEST(mac_keys, ModifierSideDecidesDownAndUp) {
  const struct {
    int code;
    std::uint64_t flags;
    std::optional<bool> down;
    const char* what;
  } cases[] = {
      {61, kAlt | kRAlt, true, "right Option goes down"},
      {61, 0, false, "right Option goes up"},
      {61, kAlt | kLAlt, false, "right Option up while left Option is still held"},
      {58, kAlt | kRAlt, false, "left Option up while right Option is still held"},
      {61, kAlt | kLAlt | kRAlt, true, "right Option down while left Option is held"},
      {61, kAlt, true, "posted event without side bits: the general bit decides"},
      {54, kCmd | kRCmd, true, "right Command down"},
      {55, kCmd | kRCmd, false, "left Command up, right still held"},
      {62, kCtl | kRCtl, true, "right Control down"},
      {59, kCtl | kRCtl, false, "left Control up, right still held"},
      {60, kShift | kRShift, true, "right Shift down"},
      {56, kShift | kRShift, false, "left Shift up, right still held"},
      {56, kShift | kLShift, true, "left Shift down"},
      {61, kCmd | kRCmd, false, "another modifier's bits say nothing about Option"},
      {57, 0x10000, std::nullopt, "Caps Lock is no modifier of ours"},
      {98, 0, std::nullopt, "F7 comes as key down and up, not as a flags change"},
  };
  for (const auto& c : cases) EXPECT_EQ(modifier_down(c.code, c.flags), c.down) << c.what;
}

}  // namespace
