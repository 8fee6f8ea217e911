// The anonymous device identity that names this machine to the service back end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace device {

// The device identity: taken from ~/.talvona/device when that holds 16 or more characters, else
// derived from the hardware UUID (or the network node number where there is none) and written
// there. Never fails, never empty; every call after the first returns the cached value. Safe to
// call from several threads at once.
std::string device_id();

// Internals, open for tests.
// Steps after the cache: the identity file `devf`, else a fresh derivation that is written to it.
// `ioreg` is the program that prints the hardware UUID (nothing where there is none).
std::string _device_id_from(const std::filesystem::path& devf, const std::optional<std::string>& ioreg);
// The hardware string in ioreg's output, as printed, or empty.
std::string _hardware_string(std::string_view ioreg_output);
// The identity derived from a hardware string: salted SHA-256, first 32 hex digits.
std::string _derive_id(std::string_view hardware);
// The machine's 48-bit node number: a network interface's hardware address, or a random number
// fixed for the life of the process.
std::uint64_t _node();

}  // namespace device
