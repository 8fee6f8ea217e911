// The PostgreSQL cluster the tests use: a private one from tests/server/pg_cluster.sh, on a Unix
// socket in a folder under /tmp.
//
// Under ctest, a fixture starts one cluster for the whole run and names its state folder in
// TALVONA_TEST_PG_STATE; a test binary run by hand starts one for itself on first use and stops it
// when its tests are done. Where PostgreSQL cannot be found the tests that need it are skipped,
// saying why.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <pqxx/pqxx>
#include <sstream>
#include <string>

namespace storage_test {

class PgCluster : public testing::Environment {
 public:
  // The URL of the cluster's `postgres` database; empty when there is no cluster (see missing()).
  static const std::string& url() { return instance().get().url; }
  // Why there is no cluster.
  static const std::string& missing() { return instance().get().missing; }

  // The URL of database `name` on the cluster.
  static std::string database_url(const std::string& name) {
    std::string u = url();
    const auto at = u.find("/postgres?");
    return u.replace(at, 10, "/" + name + "?");
  }
  // Database `name`, new and empty (an old one of that name is dropped first); its URL.
  static std::string fresh_database(const std::string& name) {
    pqxx::connection c(url());
    pqxx::nontransaction tx(c);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name));
    tx.exec("CREATE DATABASE " + tx.quote_name(name));
    return database_url(name);
  }

  void TearDown() override {
    std::lock_guard lock(mu_);
    if (own_state_.empty()) return;
    run_script("stop", own_state_);
    std::filesystem::remove_all(own_state_);
    own_state_.clear();
  }

 private:
  struct Found {
    std::string url, missing;
  };

  static PgCluster& instance();

  static void run_script(const char* cmd, const std::filesystem::path& state) {
    const std::string line =
        std::string("bash '") + PG_CLUSTER_SCRIPT + "' " + cmd + " '" + state.string() + "'";
    if (std::system(line.c_str()) != 0) throw std::runtime_error(line + " failed");
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
  }

  const Found& get() {
    std::lock_guard lock(mu_);
    if (found_) return *found_;
    std::filesystem::path state;
    if (const char* shared = std::getenv("TALVONA_TEST_PG_STATE"); shared && *shared) {
      state = shared;
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "talvona-pg-state-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
      own_state_ = state = tmpl;
      run_script("start", state);
    }
    Found f;
    f.url = read(state / "url");
    f.missing = read(state / "missing");
    if (f.url.empty() && f.missing.empty())
      f.missing = "no PostgreSQL cluster was started in " + state.string();
    if (!f.missing.empty()) std::fprintf(stderr, "skipping the PostgreSQL tests: %s\n", f.missing.c_str());
    found_ = f;
    return *found_;
  }

  std::mutex mu_;
  std::optional<Found> found_;
  std::filesystem::path own_state_;  // a cluster of this process's own, stopped in TearDown
};

// Registered before main: owned by GoogleTest, torn down after the last test.
inline PgCluster* const pg_cluster = [] {
  auto* e = new PgCluster;
  testing::AddGlobalTestEnvironment(e);
  return e;
}();

inline PgCluster& PgCluster::instance() {
  return *pg_cluster;
}

}  // namespace storage_test

// Skips the test, saying why, where there is no PostgreSQL.
#define SKIP_WITHOUT_POSTGRES()                                                                         \
  do {                                                                                                  \
    if (::storage_test::PgCluster::url().empty()) GTEST_SKIP() << ::storage_test::PgCluster::missing(); \
  } while (0)
