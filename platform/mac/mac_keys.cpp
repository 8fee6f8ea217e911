#include "platform/mac/mac_keys.h"

namespace platform::mac {
namespace {

// HIToolbox/Events.h.
enum : int {
  kVK_Command = 0x37,
  kVK_Shift = 0x38,
  kVK_Option = 0x3A,
  kVK_Control = 0x3B,
  kVK_RightCommand = 0x36,
  kVK_RightShift = 0x3C,
  kVK_RightOption = 0x3D,
  kVK_RightControl = 0x3E,
  kVK_F7 = 0x62,
  kVK_F8 = 0x64,
  kVK_F9 = 0x65,
  kVK_F10 = 0x6D,
};

// The side-independent modifier flags (CGEventFlags) and the flags of each side (IOLLEvent.h's
// NX_DEVICE...KEYMASK), which the keyboard driver sets beside them.
constexpr std::uint64_t kShift = 0x00020000, kControl = 0x00040000, kAlternate = 0x00080000,
                        kCommand = 0x00100000;
constexpr std::uint64_t kLCtl = 0x1, kLShift = 0x2, kRShift = 0x4, kLCmd = 0x8, kRCmd = 0x10, kLAlt = 0x20,
                        kRAlt = 0x40, kRCtl = 0x2000;

struct Modifier {
  int keycode;
  std::uint64_t own;     // this side's flag
  std::uint64_t family;  // both sides' flags
  std::uint64_t any;     // the side-independent flag
};

constexpr Modifier kModifiers[] = {
    {kVK_RightOption, kRAlt, kLAlt | kRAlt, kAlternate},  {kVK_Option, kLAlt, kLAlt | kRAlt, kAlternate},
    {kVK_RightCommand, kRCmd, kLCmd | kRCmd, kCommand},   {kVK_Command, kLCmd, kLCmd | kRCmd, kCommand},
    {kVK_RightControl, kRCtl, kLCtl | kRCtl, kControl},   {kVK_Control, kLCtl, kLCtl | kRCtl, kControl},
    {kVK_RightShift, kRShift, kLShift | kRShift, kShift}, {kVK_Shift, kLShift, kLShift | kRShift, kShift},
};

}  // namespace

Key key_for_keycode(int keycode) {
  switch (keycode) {
    case kVK_RightOption:
      return Key::alt_r;
    case kVK_Option:
      return Key::alt_l;
    case kVK_RightCommand:
      return Key::cmd_r;
    case kVK_Command:
      return Key::cmd_l;
    case kVK_RightControl:
      return Key::ctrl_r;
    case kVK_Control:
      return Key::ctrl_l;
    case kVK_RightShift:
      return Key::shift_r;
    case kVK_Shift:
      return Key::shift_l;
    case kVK_F7:
      return Key::f7;
    case kVK_F8:
      return Key::f8;
    case kVK_F9:
      return Key::f9;
    case kVK_F10:
      return Key::f10;
    default:
      return Key::other;
  }
}

std::optional<bool> modifier_down(int keycode, std::uint64_t flags) {
  for (const Modifier& m : kModifiers) {
    if (m.keycode != keycode) continue;
    // With the other side still held the side-independent flag stays set, so the side's own flag
    // decides; events without side flags (posted by other programs) carry only the general one.
    if (flags & m.family) return (flags & m.own) != 0;
    return (flags & m.any) != 0;
  }
  return std::nullopt;
}

}  // namespace platform::mac
