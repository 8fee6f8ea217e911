// Version tuples and the version check against a loopback version endpoint.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_tool.h"
#include "fakes/recording_server.h"

namespace {

using updater::_vtuple;
using updater::VersionTuple;

struct Newer {
  const char* a;
  const char* b;
  int cmp;  // sign of a <=> b
};

TEST(VersionTuple, ComparesAsDottedNumbers) {
  const Newer cases[] = {
      {"1.0.10", "1.0.9", 1},  {"1.1", "1.0.5", 1},    {"1.0.5.0", "1.0.5", 1}, {"1.0.05", "1.0.5", 0},
      {" 1.0.6 ", "1.0.5", 1}, {"1.0.6", "1.0.6 ", 0}, {"v1.0.6", "1.0.5", -1}, {"1.0.6-beta", "1.0.5", -1},
      {"1..2", "1.0.5", -1},   {"", "1.0.5", -1},      {"2", "1.9.9", 1},       {"1. 0 .6", "1.0.6", 0},
      {"1.+0.6", "1.0.6", 0},  {"1.-1", "1.0", -1},    {"1.0x", "0", 0},        {"1.0.", "1.0.5", -1},
  };
  for (const auto& c : cases) {
    auto a = _vtuple(c.a), b = _vtuple(c.b);
    int cmp = a > b ? 1 : (a < b ? -1 : 0);
    EXPECT_EQ(cmp, c.cmp) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
}

TEST(VersionTuple, NoVersionIsTheTupleZero) {
  for (const char* bad : {"v1.0.6", "1.0.6-beta", "1..2", "", "   ", ".", "1.0.6b", "- 1", "+-1", "1_0",
                          "abc", "99999999999999999999.1"})
    EXPECT_EQ(_vtuple(bad), VersionTuple{0}) << '"' << bad << '"';
  EXPECT_EQ(_vtuple(" 1.0.6 "), (VersionTuple{1, 0, 6}));
  EXPECT_EQ(_vtuple("1.0.05"), (VersionTuple{1, 0, 5}));
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override { origin.emplace("TALVONA_SERVICE_ORIGIN", server.origin()); }
  fakes::RecordingServer server;
  std::optional<fakes::EnvGuard> origin;
};

struct Reply {
  int status;
  std::string body;
  std::optional<std::string> version, url, notes;  // the offer; nothing: no offer
};

TEST_F(Check, OffersOnlyANewerVersionWithTheZipElseTheDmg) {
  const Reply cases[] = {
      {200, R"({"version":"1.0.6","zip":"Z","dmg":"D","notes":"N"})", "1.0.6", "Z", "N"},
      {200, R"({"version":"1.0.6","zip":"","dmg":"D"})", "1.0.6", "D", ""},
      {200, R"({"version":"1.0.6","zip":null,"dmg":null,"notes":null})", "1.0.6", "", ""},
      {200, R"({"version":2})", "2", "", ""},
      {200, R"({"version":1.1,"zip":"Z"})", "1.1", "Z", ""},
      {200, R"({"version":"1.0.5","zip":"Z"})", {}, {}, {}},
      {200, R"({"version":"1.0.05","zip":"Z"})", {}, {}, {}},
      {200, R"({"version":"v1.0.6","zip":"Z"})", {}, {}, {}},
      {200, R"({"version":"","zip":"Z"})", {}, {}, {}},
      {200, R"({"version":0,"zip":"Z"})", {}, {}, {}},
      {200, R"({"version":false,"zip":"Z"})", {}, {}, {}},
      {200, R"({"zip":"Z"})", {}, {}, {}},
      {200, R"(["1.0.6"])", {}, {}, {}},
      {200, R"("1.0.6")", {}, {}, {}},
      {200, "not json", {}, {}, {}},
      {500, R"({"version":"1.0.6","zip":"Z"})", {}, {}, {}},
      {404, R"({"version":"1.0.6","zip":"Z"})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    server.reply(c.status, c.body);
    auto offer = updater::check("1.0.5");
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    ASSERT_EQ(offer.has_value(), c.version.has_value());
    if (!offer) continue;
    EXPECT_EQ(offer->version, *c.version);
    EXPECT_EQ(offer->url, *c.url);
    EXPECT_EQ(offer->notes, *c.notes);
  }
  // One plain GET of the version endpoint per check, with no headers of the program's own.
  auto last = server.last();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.path, "/api_talvona_version.php");
  EXPECT_FALSE(last.has_header("X-Talvona-Device"));
  EXPECT_EQ(server.count(), std::size(cases));
}

TEST_F(Check, CarriesTheLinuxAddressAndTheDigest) {
  server.reply(200, R"({"version":"1.0.6","zip":"Z","dmg":"D","linux":"L","sha256":"ab12"})");
  auto offer = updater::check("1.0.5");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->linux_url, "L");
  EXPECT_EQ(offer->sha256, "ab12");
  auto how = updater::install_for(*offer);
  EXPECT_EQ(how.sha256, "ab12");
#ifndef __APPLE__
  EXPECT_EQ(how.fallback, "L");
#endif
}

TEST_F(Check, FollowsRedirects) {
  server.on([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api_talvona_version.php") {
      res.status = 302;
      res.set_header("Location", server.origin() + "/moved");
      return;
    }
    res.set_content(R"({"version":"1.0.7","zip":"Z"})", "application/json");
  });
  auto offer = updater::check("1.0.5");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.0.7");
}

TEST(CheckOffline, NoServiceIsNoOffer) {
  // A port nobody listens on: the connection is refused at once.
  std::string origin;
  {
    fakes::RecordingServer gone;
    origin = gone.origin();
  }
  fakes::EnvGuard env("TALVONA_SERVICE_ORIGIN", origin);
  EXPECT_FALSE(updater::check("1.0.5"));
}

}  // namespace
