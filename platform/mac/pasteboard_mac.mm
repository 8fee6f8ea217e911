// The general pasteboard on macOS: NSPasteboard, with pbpaste and pbcopy as the fallback.
#import <AppKit/AppKit.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/pasteboard.h"
#include "platform/process.h"

namespace platform {
namespace {

// The command-line tools exchange UTF-8 in this environment.
const std::map<std::string, std::string> kUtf8Env = {{"LANG", "de_DE.UTF-8"}, {"LC_CTYPE", "UTF-8"}};

// `bytes` as UTF-8 text, each undecodable byte replaced by U+FFFD.
std::string utf8_replacing(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
    if (ok) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

class MacPasteboard final : public Pasteboard {
 public:
  std::optional<std::string> get() override {
    bool failed = false;
    std::optional<std::string> text;
    @autoreleasepool {
      @try {
        NSString* s = [[NSPasteboard generalPasteboard] stringForType:NSPasteboardTypeString];
        if (s) {
          const char* utf8 = [s UTF8String];
          if (utf8)
            text = std::string(utf8);
          else
            failed = true;
        }
      } @catch (NSException*) {
        failed = true;
      }
    }
    if (!failed) return text;
    try {
      RunOptions opts;
      opts.env_extra = kUtf8Env;
      opts.timeout = std::chrono::seconds(5);
      RunResult r = run({"pbpaste"}, opts);
      if (!r.timed_out && r.exit_code == 0) return utf8_replacing(r.out);
    } catch (...) {
    }
    return std::nullopt;
  }

  void set(const std::string& text) override {
    bool ok = false;
    @autoreleasepool {
      @try {
        NSPasteboard* pb = [NSPasteboard generalPasteboard];
        [pb clearContents];
        NSString* s = [[NSString alloc] initWithBytes:text.data()
                                               length:text.size()
                                             encoding:NSUTF8StringEncoding];
        ok = s != nil && [pb setString:s forType:NSPasteboardTypeString];
      } @catch (NSException*) {
        ok = false;
      }
    }
    if (ok) return;
    RunOptions opts;
    opts.env_extra = kUtf8Env;
    opts.input = text;
    opts.timeout = std::chrono::seconds(5);
    RunResult r = run({"pbcopy"}, opts);  // a missing tool throws
    if (r.timed_out) throw Error("TimeoutExpired", "pbcopy timed out");
    if (r.exit_code != 0)
      throw Error("CalledProcessError",
                  "pbcopy returned non-zero exit status " + std::to_string(r.exit_code));
  }
};

}  // namespace

std::unique_ptr<Pasteboard> make_pasteboard() {
  return std::make_unique<MacPasteboard>();
}

}  // namespace platform
