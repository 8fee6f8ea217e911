// Small text helpers shared by the service link and the providers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace device {

// `s` without leading and trailing white space in the Unicode sense (UTF-8; blanks, tabs, line
// ends, no-break and other Unicode spaces). Bytes that are not valid UTF-8 count as text.
std::string strip_space(std::string_view s);

// The number of characters of UTF-8 text `s`, or nothing when `s` is not valid UTF-8.
std::optional<std::size_t> utf8_length(std::string_view s);

// Decodes the UTF-8 character at `s[i]` into `cp`; returns its length in bytes, or 0 when the bytes
// there are not valid UTF-8 (overlong, surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp);

// True when `s` holds a control character (C0, DEL or C1).
bool has_control_char(std::string_view s);

}  // namespace device
