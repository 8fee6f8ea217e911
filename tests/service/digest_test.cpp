// SHA-256 and Base64 of the TLS module against published values.
#include "service/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "service/hex.h"

namespace {

TEST(Digest, Sha256OfBytesAndOfFilesGivesThePublishedValues) {
  struct Case {
    const char* name;
    std::string data;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a's, read in pieces", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  const std::string file = ::testing::TempDir() + "digest-" + std::to_string(::getpid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hex = [](const std::array<unsigned char, 32>& md) { return device::to_hex(md.data(), md.size()); };
    EXPECT_EQ(hex(device::sha256(c.data)), c.hex);
    std::ofstream(file, std::ios::binary) << c.data;
    EXPECT_EQ(hex(device::sha256_file(file)), c.hex);
  }
  std::remove(file.c_str());
  try {
    device::sha256_file(file);
    ADD_FAILURE() << "a missing file has a digest";
  } catch (const std::exception&) {
  }
}

TEST(Digest, Base64AsRfc4648) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\x10", 3), "AP8Q"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(device::base64(in), out) << in;
}

}  // namespace
