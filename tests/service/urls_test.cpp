#include "service/urls.h"

#include <gtest/gtest.h>

#include "fakes/fake_tool.h"

namespace {

TEST(Urls, EndpointsHangOffTheServiceOriginWhichTheEnvironmentReplaces) {
  fakes::EnvGuard unset("TALVONA_SERVICE_ORIGIN", std::nullopt);
  std::string built = device::service_origin();
  EXPECT_EQ(built.rfind("https://", 0), 0u);
  EXPECT_EQ(device::STATUS_URL(), built + "/api_talvona_status.php");

  fakes::EnvGuard env("TALVONA_SERVICE_ORIGIN", "http://127.0.0.1:8080/");
  EXPECT_EQ(device::service_origin(), "http://127.0.0.1:8080");
  EXPECT_EQ(device::STATUS_URL(), "http://127.0.0.1:8080/api_talvona_status.php");
  EXPECT_EQ(device::CONTACT_URL(), "http://127.0.0.1:8080/api_talvona_contact.php");
  EXPECT_EQ(device::TALVONA_STT_URL(), "http://127.0.0.1:8080/api_talvona_stt.php");
  EXPECT_EQ(device::TALVONA_CLEAN_URL(), "http://127.0.0.1:8080/api_talvona_clean.php");
  EXPECT_EQ(device::VERSION_URL(), "http://127.0.0.1:8080/api_talvona_version.php");
  EXPECT_EQ(device::FALLBACK_DMG(), "http://127.0.0.1:8080/Talvona.dmg");

  // An empty variable does not blank the origin.
  fakes::EnvGuard empty("TALVONA_SERVICE_ORIGIN", "");
  EXPECT_EQ(device::service_origin(), built);
}

TEST(Urls, OutsideServicesDefaultToTheirPublicHosts) {
  struct Case {
    const char* env;
    std::string (*get)();
    const char* shipped;
  } cases[] = {
      {"TALVONA_OPENAI_ORIGIN", device::OPENAI_ORIGIN, "https://api.openai.com"},
      {"TALVONA_GEMINI_ORIGIN", device::GEMINI_ORIGIN, "https://generativelanguage.googleapis.com"},
      {"TALVONA_ELEVENLABS_ORIGIN", device::ELEVENLABS_ORIGIN, "https://api.elevenlabs.io"},
      {"TALVONA_ELEVENLABS_WS_ORIGIN", device::ELEVENLABS_WS_ORIGIN, "wss://api.elevenlabs.io"},
  };
  for (const auto& c : cases) {
    fakes::EnvGuard unset(c.env, std::nullopt);
    EXPECT_EQ(c.get(), c.shipped);
    fakes::EnvGuard env(c.env, "http://127.0.0.1:9");
    EXPECT_EQ(c.get(), "http://127.0.0.1:9");
  }
}

TEST(Urls, TheTokenUrlIsEmptyAsShippedAndTakenWholeFromTheEnvironment) {
  {
    fakes::EnvGuard unset("TALVONA_TOKEN_URL", std::nullopt);
    EXPECT_EQ(device::TALVONA_TOKEN_URL(), "");
  }
  fakes::EnvGuard env("TALVONA_TOKEN_URL", "http://127.0.0.1:7/token.php");
  EXPECT_EQ(device::TALVONA_TOKEN_URL(), "http://127.0.0.1:7/token.php");
}

}  // namespace
