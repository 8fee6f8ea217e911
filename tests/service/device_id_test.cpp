#include "service/device_id.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_tool.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

bool is_hex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

const char* IOREG_OUT = R"(+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000218, registered>
    {
      "IOPlatformSerialNumber" = "C02XXXXXXX"
      "IOPlatformUUID" = "ABCDEF01-2345-6789-ABCD-EF0123456789"
      "IOPlatformUUID" = "11111111-2222-3333-4444-555555555555"
    }
)";

class DeviceIdFile : public ::testing::Test {
 protected:
  fakes::TempDir dir;
  fs::path devf = dir.path() / ".talvona" / "device";
  std::string mac_id = device::_derive_id("mac" + std::to_string(device::_node()));
};

TEST(DeviceIdDerive, SaltedSha256OfTheHardwareStringAsPrinted) {
  EXPECT_EQ(device::_derive_id("ABCDEF01-2345-6789-ABCD-EF0123456789"), "6d47c923cdf4352cb3ab9c8d02f9d2d7");
  // Case matters: the same UUID in lower case is another identity.
  EXPECT_EQ(device::_derive_id("abcdef01-2345-6789-abcd-ef0123456789"), "08f0181b2d38884fdc6ad4c064ca3a26");
  EXPECT_EQ(device::_derive_id("mac1234"), "256784ad136500ac82c844b612bc2b8f");
}

TEST(DeviceIdDerive, HardwareStringIsTheFirstUuidInIoregOutput) {
  EXPECT_EQ(device::_hardware_string(IOREG_OUT), "ABCDEF01-2345-6789-ABCD-EF0123456789");
  EXPECT_EQ(device::_hardware_string(R"("IOPlatformUUID"="ab-12")"), "ab-12");
  EXPECT_EQ(device::_hardware_string(R"("IOPlatformUUID" = "not hex")"), "");
  EXPECT_EQ(device::_hardware_string(R"(IOPlatformUUID = "ABCD")"), "");
  EXPECT_EQ(device::_hardware_string(""), "");
}

TEST(DeviceIdDerive, NodeIsA48BitNumberFixedForTheProcess) {
  auto n = device::_node();
  EXPECT_NE(n, 0u);
  EXPECT_LT(n, 1ull << 48);
  EXPECT_EQ(device::_node(), n);
}

TEST_F(DeviceIdFile, AFileOf16OrMoreCharactersIsUsedUnchanged) {
  for (std::string id :
       {"0123456789abcdef", "not hex at all, and longer than thirty-two chars", "äöüäöüäöüäöüäöüä"}) {
    put(devf, id);
    EXPECT_EQ(device::_device_id_from(devf, std::nullopt), id);
    EXPECT_EQ(slurp(devf), id);
  }
}

TEST_F(DeviceIdFile, SurroundingBlanksAreTrimmedAndTheFileIsLeftAlone) {
  std::string text = "  \t0123456789abcdef\n";
  put(devf, text);
  EXPECT_EQ(device::_device_id_from(devf, std::nullopt), "0123456789abcdef");
  EXPECT_EQ(slurp(devf), text);
}

TEST_F(DeviceIdFile, UnusableFilesAreReplacedByAFreshIdentity) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"15 characters", "0123456789abcde"},
      {"15 after trimming", "   0123456789abcde   \n"},
      {"empty", ""},
      // A line feed inside would end up as a second header line in every request.
      {"line feed inside", "0123456789\nX-Evil: yes"},
      {"carriage return inside", "0123456789abcdef\rX"},
      {"not UTF-8", "0123456789abcdef\xff\xfe"},
  };
  for (const auto& c : cases) {
    put(devf, c.text);
    EXPECT_EQ(device::_device_id_from(devf, std::nullopt), mac_id) << c.what;
    EXPECT_EQ(slurp(devf), mac_id) << c.what;
  }
}

TEST_F(DeviceIdFile, WithoutIoregTheIdentityComesFromTheNodeAndStays) {
  ASSERT_FALSE(fs::exists(devf.parent_path()));
  auto id = device::_device_id_from(devf, std::nullopt);
  EXPECT_TRUE(is_hex32(id)) << id;
  EXPECT_EQ(id, mac_id);
  EXPECT_EQ(slurp(devf), id);  // no line end
  EXPECT_EQ(device::_device_id_from(devf, std::nullopt), id);
  // Deleting the file gives the same identity again.
  fs::remove(devf);
  EXPECT_EQ(device::_device_id_from(devf, std::nullopt), id);
  // A missing ioreg program is the same as none.
  fs::remove(devf);
  EXPECT_EQ(device::_device_id_from(devf, (dir.path() / "no-ioreg").string()), id);
}

TEST_F(DeviceIdFile, IoregsUuidIsHashedWhenPrinted) {
  auto ioreg = fakes::write_tool(dir.path(), "ioreg",
                                 "[ \"$*\" = \"-rd1 -c IOPlatformExpertDevice\" ] || exit 3\ncat <<'X'\n" +
                                     std::string(IOREG_OUT) + "X\nexit 1");
  EXPECT_EQ(device::_device_id_from(devf, ioreg.string()), "6d47c923cdf4352cb3ab9c8d02f9d2d7");
  EXPECT_EQ(slurp(devf), "6d47c923cdf4352cb3ab9c8d02f9d2d7");

  fs::remove(devf);
  auto silent = fakes::write_tool(dir.path(), "ioreg2", "echo nothing here");
  EXPECT_EQ(device::_device_id_from(devf, silent.string()), mac_id);
}

TEST_F(DeviceIdFile, AnUnwritableFolderStillGivesTheIdentity) {
  put(dir.path() / "file", "x");
  auto blocked = dir.path() / "file" / "device";  // its folder is a file
  EXPECT_EQ(device::_device_id_from(blocked, std::nullopt), mac_id);
}

// The only test that calls device_id() itself: its cache lives for the whole process.
TEST(DeviceId, RacingFirstCallsAgreeAndTheCacheOutlivesTheFile) {
  fakes::TempDir home;
  fakes::EnvGuard env("HOME", home.path().string());
  put(home.path() / ".talvona" / "device", "  home-identity-0123456789  \n");
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = device::device_id(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "home-identity-0123456789");
  put(home.path() / ".talvona" / "device", "another-identity-0123456789");
  EXPECT_EQ(device::device_id(), "home-identity-0123456789");
}

}  // namespace
