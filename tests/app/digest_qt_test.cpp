// The identity's SHA-256 from Qt gives the same bytes as the published values (and so as OpenSSL's).
#include "platform/qt/digest_qt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/hex.h"

namespace {

TEST(QtPlatform, Sha256GivesThePublishedValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [data, hex] : cases) {
    const auto md = platform::qt_sha256(data);
    EXPECT_EQ(device::to_hex(md.data(), md.size()), hex) << data.substr(0, 8);
  }
}

}  // namespace
