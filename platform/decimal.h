// Numbers as text with a decimal point whatever the user's locale says. The toolkit sets the C
// library's locale from the environment when it starts, so printf's "%f" and strtod would write
// and read a decimal comma under a German locale; the log, URLs and request bodies need the point.
#pragma once

#include <charconv>
#include <string>
#include <system_error>

namespace platform {

// `v` with `digits` decimals, as "%.<digits>f" writes it in the C locale.
inline std::string fixed(double v, int digits) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("nan");
}

// The shortest text that reads back as `v`: 8, 0.5, 12.25.
inline std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("nan");
}

}  // namespace platform
