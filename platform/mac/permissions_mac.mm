// The three privacy permissions on macOS: Accessibility through HIServices, Input Monitoring
// through Quartz Event Services, the microphone through AVFoundation; each granted in its pane of
// System Settings, opened by its x-apple.systempreferences: address.
#import <AVFoundation/AVFoundation.h>
#include <ApplicationServices/ApplicationServices.h>

#include <string>

#include "platform/mac/cf_ref.h"
#include "platform/permissions.h"
#include "platform/process.h"

namespace platform {
namespace {

using mac::CFRef;

class MacPermissions final : public Permissions {
 public:
  std::optional<bool> accessibility() override { return AXIsProcessTrusted() != 0; }

  std::optional<bool> input_monitoring() override { return CGPreflightListenEventAccess(); }

  std::optional<bool> accessibility_trusted(bool prompt) override {
    const void* keys[] = {kAXTrustedCheckOptionPrompt};
    const void* values[] = {prompt ? kCFBooleanTrue : kCFBooleanFalse};
    CFRef<CFDictionaryRef> options(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                      &kCFTypeDictionaryKeyCallBacks,
                                                      &kCFTypeDictionaryValueCallBacks));
    if (!options) return std::nullopt;
    return AXIsProcessTrustedWithOptions(options.get()) != 0;
  }

  std::optional<bool> microphone() override {
    switch ([AVCaptureDevice authorizationStatusForMediaType:AVMediaTypeAudio]) {
      case AVAuthorizationStatusAuthorized:
        return true;
      case AVAuthorizationStatusDenied:
      case AVAuthorizationStatusRestricted:
        return false;
      default:
        return std::nullopt;  // not asked yet: macOS asks when the microphone is first opened
    }
  }

  void open_pane(std::string_view anchor) override {
    // Only the fixed anchors reach the command line.
    if (anchor != "Privacy_Accessibility" && anchor != "Privacy_ListenEvent" &&
        anchor != "Privacy_Microphone")
      return;
    try {
      run({"open", "x-apple.systempreferences:com.apple.preference.security?" + std::string(anchor)});
    } catch (...) {
    }
  }
};

}  // namespace

std::unique_ptr<Permissions> make_permissions() {
  return std::make_unique<MacPermissions>();
}

}  // namespace platform
