// The update item in the menu on the fake facility: detail fetches started by the server status,
// the update loop, and the click with its question, install and outcome. The service back end is
// a loopback server; the installer is a stand-in except where the real one falls back on Linux.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/permissions.h"
#include "app/talvona_app.h"
#include "core/settings.h"
#include "fakes/fake_permissions.h"
#include "fakes/fake_status_bar.h"
#include "fakes/fake_tool.h"
#include "fakes/recording_server.h"
#include "fakes/wait.h"
#include "service/status.h"

namespace {

using fakes::FakeMenuItem;
using fakes::FakeStatusBar;
using nlohmann::json;
using namespace std::chrono_literals;

// A door that a background thread waits at until the test opens it once.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return passes_ > 0; });
    --passes_;
    ++waited_;
  }
  void pass() {
    std::lock_guard lock(m_);
    ++passes_;
    cv_.notify_all();
  }
  int waiters_served() {
    std::lock_guard lock(m_);
    return waited_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int passes_ = 0;
  int waited_ = 0;
};

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    origin.emplace("TALVONA_SERVICE_ORIGIN", server.origin());
    home.emplace("HOME", root.path().string());
    dictate_rt::set_config_path(root.path() / "config");
    dictate_rt::load_config();
    dictate_app::set_permissions(std::make_shared<fakes::FakePermissions>());
    server.on([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m);
      res.set_content((req.path == "/api_talvona_version.php" ? version : status).dump(), "application/json");
    });
    set_status(json::object());
  }
  void TearDown() override {
    app.reset();
    dictate_app::set_permissions(nullptr);
    dictate_rt::set_config_path({});
  }

  void set_status(json s) {
    {
      std::lock_guard lock(m);
      status = std::move(s);
    }
    device::refresh_status();
  }
  void set_version(json v) {
    std::lock_guard lock(m);
    version = std::move(v);
  }
  std::size_t version_calls() const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.path == "/api_talvona_version.php") ++n;
    return n;
  }
  // True when the number of version calls reaches `n` and stays there a moment longer.
  bool version_calls_settle_at(std::size_t n) {
    if (!fakes::wait_until([&] { return version_calls() >= n; })) return false;
    fakes::wait_until([&] { return version_calls() > n; }, 300ms);
    return version_calls() == n;
  }

  void build(dictate_app::AppParts parts = {}) {
    parts.facility = [this](const std::string& title, bool quit_item) {
      auto f = std::make_unique<FakeStatusBar>(title, quit_item);
      bar = f.get();
      bar->fail_timers = fail_timers;
      return f;
    };
    app = std::make_unique<dictate_app::TalvonaApp>(std::move(parts));
  }
  void offer(std::string version, std::string notes = "") {
    app->_pending_update->store(std::make_shared<const dictate_app::UpdateOffer>(
        dictate_app::UpdateOffer{std::move(version), "https://dl.invalid/Talvona.zip", std::move(notes)}));
    app->_refresh_status();
  }
  FakeMenuItem* update_item() { return static_cast<FakeMenuItem*>(app->_update.get()); }
  void fire_install_timer() {
    for (auto* t : bar->timers_every(dictate_app::INSTALL_PERIOD)) t->fire();
  }

  fakes::TempDir root;
  // What the server's handler reads, declared before the server so that it outlives a request
  // still being answered while the fixture ends.
  std::mutex m;
  json status = json::object();
  json version = json::object();
  fakes::RecordingServer server;
  std::optional<fakes::EnvGuard> origin, home;
  bool fail_timers = false;
  FakeStatusBar* bar = nullptr;
  std::unique_ptr<dictate_app::TalvonaApp> app;
};

TEST_F(UpdateFlow, ReportedVersionStartsOneDetailFetchPerNumber) {
  set_version({{"version", "1.0.5"}});  // the endpoint itself knows of nothing newer
  build();
  set_status({{"app_version", "1.0.6"}});
  for (int i = 0; i < 3; ++i) app->_refresh_status();
  EXPECT_TRUE(version_calls_settle_at(1));
  // The poll repeating the number starts nothing more; a new number starts a new fetch.
  set_status({{"app_version", "1.0.6"}});
  app->_refresh_status();
  EXPECT_TRUE(version_calls_settle_at(1));
  set_version({{"version", "1.0.7"}, {"zip", "https://dl.invalid/Talvona.zip"}});
  set_status({{"app_version", "1.0.7"}});
  app->_refresh_status();
  app->_refresh_status();
  EXPECT_TRUE(version_calls_settle_at(2));
  ASSERT_TRUE(fakes::wait_until([&] { return app->_pending_update->load() != nullptr; }));
  app->_refresh_status();
  EXPECT_EQ(update_item()->title(), "⬆︎ Update to v1.0.7");
  // With an offer held, a newer reported number asks nothing.
  set_status({{"app_version", "1.0.8"}});
  app->_refresh_status();
  EXPECT_TRUE(version_calls_settle_at(2));
}

TEST_F(UpdateFlow, ReportedVersionNotNewerStartsNoFetch) {
  build();
  for (json v : {json("1.0.5"), json("1.0.05"), json("1.0.4"), json("v1.0.9"), json(""), json(nullptr),
                 json(1), json::array({"2.0"})}) {
    set_status({{"app_version", v}});
    app->_refresh_status();
  }
  set_status(json::object());
  app->_refresh_status();
  EXPECT_TRUE(version_calls_settle_at(0));
  EXPECT_EQ(update_item()->title(), "Talvona v1.0.5 · up to date");
  // A number is read as its decimal text.
  set_status({{"app_version", 2}});
  app->_refresh_status();
  EXPECT_TRUE(version_calls_settle_at(1));
}

TEST_F(UpdateFlow, LoopChecksAtStartThenEveryThreeHoursUntilAnOfferIsKnown) {
  // Shared with the loop's thread, which outlives the test blocked at the gate.
  auto gate = std::make_shared<Gate>();
  auto slept = std::make_shared<std::vector<std::chrono::seconds>>();
  auto slept_m = std::make_shared<std::mutex>();
  dictate_app::AppParts parts;
  parts.update_checks = true;
  parts.update_sleep = [gate, slept, slept_m](std::chrono::seconds d) {
    {
      std::lock_guard lock(*slept_m);
      slept->push_back(d);
    }
    gate->wait();
  };
  build(std::move(parts));
  EXPECT_TRUE(version_calls_settle_at(1));
  gate->pass();
  EXPECT_TRUE(version_calls_settle_at(2));
  // The second check is over once the loop sleeps again.
  ASSERT_TRUE(fakes::wait_until([&] {
    std::lock_guard lock(*slept_m);
    return slept->size() == 2;
  }));
  set_version({{"version", "1.0.6"}, {"zip", "Z"}, {"notes", "Faster"}});
  gate->pass();
  EXPECT_TRUE(version_calls_settle_at(3));
  ASSERT_TRUE(fakes::wait_until([&] { return app->_pending_update->load() != nullptr; }));
  gate->pass();
  gate->pass();
  ASSERT_TRUE(fakes::wait_until([&] { return gate->waiters_served() == 4; }));
  EXPECT_TRUE(version_calls_settle_at(3));
  auto held = app->_pending_update->load();
  EXPECT_EQ(held->version, "1.0.6");
  EXPECT_EQ(held->url, "Z");
  EXPECT_EQ(held->notes, "Faster");
  std::lock_guard lock(*slept_m);
  EXPECT_EQ(*slept, std::vector<std::chrono::seconds>(slept->size(), std::chrono::seconds(10800)));
}

// An installer stand-in that reports half of the download and then waits for the test.
struct Install {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  bool result;
  dictate_app::UpdateInstall fn() {
    return
        [gate = gate, calls = calls, result = result](const dictate_app::UpdateOffer&, updater::Progress p) {
          ++*calls;
          if (p) p(50, 200);
          gate->wait();
          return result;
        };
  }
};

TEST_F(UpdateFlow, LaterChangesNothing) {
  Install install{.result = true};
  dictate_app::AppParts parts;
  parts.update_install = install.fn();
  build(std::move(parts));
  offer("1.0.6");
  bar->alert_answers = {0};
  update_item()->click();
  ASSERT_EQ(bar->alerts.size(), 1u);
  EXPECT_EQ(bar->alerts[0].title, "Update available");
  EXPECT_EQ(bar->alerts[0].message, "v1.0.6");
  EXPECT_EQ(bar->alerts[0].ok, "Update now");
  EXPECT_EQ(bar->alerts[0].other, "Later");
  EXPECT_EQ(bar->activations, 1);
  EXPECT_EQ(*install.calls, 0);
  EXPECT_TRUE(bar->timers_every(dictate_app::INSTALL_PERIOD).empty());
  EXPECT_EQ(bar->quits, 0);
  EXPECT_EQ(update_item()->title(), "⬆︎ Update to v1.0.6");
}

TEST_F(UpdateFlow, InstallRunsOffTheMainThreadShowsProgressAndQuitsOnSuccess) {
  Install install{.result = true};
  dictate_app::AppParts parts;
  parts.update_install = install.fn();
  build(std::move(parts));
  offer("1.0.6", "Faster start");
  update_item()->click();
  ASSERT_EQ(bar->alerts.size(), 1u);
  EXPECT_EQ(bar->alerts[0].message, "Faster start");
  // The click returned with the installer still running.
  ASSERT_TRUE(fakes::wait_until([&] { return *install.calls == 1; }));
  fire_install_timer();
  EXPECT_EQ(update_item()->title(), "⬆︎ Update to v1.0.6 — 25%");
  // A second click meanwhile neither asks nor installs again; the status refresh keeps the share.
  update_item()->click();
  app->_refresh_status();
  EXPECT_EQ(bar->alerts.size(), 1u);
  EXPECT_EQ(update_item()->title(), "⬆︎ Update to v1.0.6 — 25%");
  EXPECT_EQ(bar->quits, 0);
  install.gate->pass();
  ASSERT_TRUE(fakes::wait_until([&] {
    fire_install_timer();
    return bar->quits == 1;
  }));
  EXPECT_EQ(bar->alerts.size(), 1u);
  EXPECT_EQ(*install.calls, 1);
}

TEST_F(UpdateFlow, FailureShowsTheAlertWithOKAndKeepsTheOffer) {
  Install install{.result = false};
  dictate_app::AppParts parts;
  parts.update_install = install.fn();
  build(std::move(parts));
  offer("1.0.6");
  update_item()->click();
  install.gate->pass();
  ASSERT_TRUE(fakes::wait_until([&] {
    fire_install_timer();
    return bar->alerts.size() == 2;
  }));
  EXPECT_EQ(bar->alerts[1].title, "Update available");
  EXPECT_EQ(bar->alerts[1].message, "Couldn't update automatically — we opened the download for you.");
  EXPECT_EQ(bar->alerts[1].ok, "OK");
  EXPECT_EQ(bar->alerts[1].other, "");
  EXPECT_EQ(bar->activations, 2);
  EXPECT_EQ(bar->quits, 0);
  EXPECT_EQ(update_item()->title(), "⬆︎ Update to v1.0.6");
  ASSERT_NE(app->_pending_update->load(), nullptr);
  // Another click tries again.
  update_item()->click();
  install.gate->pass();
  ASSERT_TRUE(fakes::wait_until([&] {
    fire_install_timer();
    return bar->alerts.size() == 4;
  }));
  EXPECT_EQ(*install.calls, 2);
  EXPECT_EQ(bar->timers_every(dictate_app::INSTALL_PERIOD).size(), 1u);
}

TEST_F(UpdateFlow, WithoutATimerTheInstallRunsOnTheMainThread) {
  fail_timers = true;
  Install install{.result = true};
  install.gate->pass();
  dictate_app::AppParts parts;
  parts.update_install = install.fn();
  build(std::move(parts));
  offer("1.0.6");
  update_item()->click();
  EXPECT_EQ(*install.calls, 1);
  EXPECT_EQ(bar->quits, 1);
}

#ifndef __APPLE__
// The program's own installer: not a bundle here, so it opens the Linux download and says so.
TEST_F(UpdateFlow, OnLinuxTheRealInstallerOpensTheLinuxDownload) {
  fakes::TempDir bin;
  const auto log = bin.path() / "opened";
  fakes::write_tool(bin.path(), "xdg-open", "echo \"$*\" >> '" + log.string() + "'");
  fakes::EnvGuard path("PATH", fakes::path_with(bin.path(), true));
  set_version({{"version", "1.0.6"},
               {"zip", server.origin() + "/Talvona.zip"},
               {"linux", "https://dl.invalid/t.deb"}});
  dictate_app::AppParts parts;
  parts.update_checks = true;
  parts.update_sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::hours(24)); };
  build(std::move(parts));
  ASSERT_TRUE(fakes::wait_until([&] { return app->_pending_update->load() != nullptr; }));
  update_item()->click();
  ASSERT_TRUE(fakes::wait_until([&] {
    fire_install_timer();
    return bar->alerts.size() == 2;
  }));
  EXPECT_EQ(bar->alerts[1].ok, "OK");
  EXPECT_TRUE(fakes::wait_until([&] {
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    return line == "https://dl.invalid/t.deb";
  }));
  // Nothing was downloaded.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/Talvona.zip");
}
#endif

}  // namespace
