// SHA-256 and Base64, from OpenSSL in the TLS module (service/tls.h says why it is loaded late).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace device {

// Base64 (RFC 4648, with padding) of `bytes`.
std::string base64(std::string_view bytes);

// The SHA-256 digest of `bytes`, and of a file's content (platform::Error "OSError" when the file
// cannot be read). A missing module throws platform::Error "TLSError".
std::array<unsigned char, 32> sha256(std::string_view bytes);
std::array<unsigned char, 32> sha256_file(const std::filesystem::path& file);

// A SHA-256 to use instead of the module's: the desktop program hands in its toolkit's, which it
// maps anyway, so that deriving the identity at a first start does not bring OpenSSL in. Set once,
// before the first digest.
using Sha256Function = std::array<unsigned char, 32> (*)(std::string_view bytes);
void use_sha256(Sha256Function fn);

}  // namespace device
