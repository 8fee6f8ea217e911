// SHA-256 from Qt, which the desktop program maps anyway (service/digest.h says why it matters).
#pragma once

#include <array>
#include <string_view>

namespace platform {

std::array<unsigned char, 32> qt_sha256(std::string_view bytes);

}  // namespace platform
