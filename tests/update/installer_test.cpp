// The installer with stand-in tools on PATH (ditto unpacks a tar, spctl answers as told, open and
// xdg-open write down what they were given), against an archive served on loopback; and the swap
// script run by bash on temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_tool.h"
#include "fakes/recording_server.h"
#include "fakes/wait.h"
#include "platform/process.h"
#include "update/updater.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The process ID of a process that has ended and been reaped.
pid_t gone_pid() {
  auto r = platform::run({"sh", "-c", "echo $$"});
  return static_cast<pid_t>(std::stol(r.out));
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = root.path() / "tmp";
    bin = root.path() / "bin";
    log = root.path() / "tools.log";
    bundle = root.path() / "Apps" / "Talvona.app";
    fs::create_directories(tmp);
    fs::create_directories(bin);
    write(bundle / "Contents" / "version", "old");
    // ditto: "-x -k ARCHIVE DIR" unpacks (a tar stands in for the ZIP), "SRC DST" copies.
    fakes::write_tool(bin, "ditto",
                      "echo \"ditto $*\" >> '" + log.string() +
                          "'\n"
                          "[ -e '" +
                          (root.path() / "ditto_fails").string() +
                          "' ] && { mkdir -p \"$2\"; exit 1; }\n"
                          "if [ \"$1\" = -x ]; then tar -xf \"$3\" -C \"$4\"; else cp -R \"$1\" \"$2\"; fi");
    fakes::write_tool(bin, "spctl",
                      "echo \"spctl $*\" >> '" + log.string() + "'\n[ ! -e '" +
                          (root.path() / "spctl_rejects").string() + "' ]");
    for (const char* opener : {"open", "xdg-open", "xattr"})
      fakes::write_tool(bin, opener, "echo \"" + std::string(opener) + " $*\" >> '" + log.string() + "'");
    env_tmp.emplace("TMPDIR", tmp.string());
    env_path.emplace("PATH", fakes::path_with(bin, true));
    env_origin.emplace("TALVONA_SERVICE_ORIGIN", server.origin());
  }

  // A tar archive holding `inner` (a path below the archive's top) as a bundle marked "new".
  std::string archive(const std::string& inner = "Talvona.app") {
    fs::path src = root.path() / "src";
    fs::remove_all(src);
    write(src / inner / "Contents" / "version", "new");
    fs::path out = root.path() / "archive.tar";
    auto r =
        platform::run({"tar", "-cf", out.string(), "-C", src.string(), fs::path(inner).begin()->string()});
    EXPECT_EQ(r.exit_code, 0);
    return read(out);
  }
  std::string url() const { return server.origin() + "/Talvona.zip"; }
  std::string tools() const { return read(log); }
  bool opened(const std::string& what) {
    return fakes::wait_until([&] { return tools().find(what + "\n") != std::string::npos; });
  }
  std::size_t temp_entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()));
  }

  fakes::TempDir root;
  fs::path tmp, bin, log, bundle;
  fakes::RecordingServer server;
  std::optional<fakes::EnvGuard> env_tmp, env_path, env_origin;
};

#ifndef __APPLE__
TEST_F(Installer, OutsideABundleOpensTheDownloadWithoutARequest) {
  EXPECT_EQ(updater::bundle_path(), "");
  EXPECT_FALSE(updater::apply_update(url()));
  EXPECT_TRUE(opened("xdg-open " + server.origin() + "/Talvona.dmg"));
  // The Linux download replaces the disk image when the version reply named one.
  updater::Install how;
  how.fallback = "https://example.invalid/talvona.AppImage";
  EXPECT_FALSE(updater::apply_update(url(), how));
  EXPECT_TRUE(opened("xdg-open https://example.invalid/talvona.AppImage"));
  EXPECT_EQ(server.count(), 0u);
  EXPECT_EQ(temp_entries(), 0u);
}
#endif

TEST_F(Installer, EveryFailureOpensTheDownloadAndLeavesTheBundleAlone) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string bundle_path, url, sha256;
    bool downloads, unpacks, assesses;
  };
  const std::string good = archive();
  const std::string nested = archive("Folder/Talvona.app");
  const std::string b = bundle.string();
  const std::vector<Case> cases = {
      {"empty url", [&] { server.reply(200, good, "application/zip"); }, b, "", "", false, false, false},
      {"not a .app", [&] { server.reply(200, good, "application/zip"); }, root.path() / "Apps", url(), "",
       false, false, false},
      {"404", [&] { server.reply(404, "gone", "text/plain"); }, b, url(), "", true, false, false},
      {"500", [&] { server.reply(500, "", "text/plain"); }, b, url(), "", true, false, false},
      {"not an archive", [&] { server.reply(200, "<html>", "text/html"); }, b, url(), "", true, true, false},
      {"bundle inside a folder", [&] { server.reply(200, nested, "application/zip"); }, b, url(), "", true,
       true, false},
      {"Gatekeeper rejects",
       [&] {
         server.reply(200, good, "application/zip");
         write(root.path() / "spctl_rejects", "");
       },
       b, url(), "", true, true, true},
      {"digest differs", [&] { server.reply(200, good, "application/zip"); }, b, url(), std::string(64, '0'),
       true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    fs::remove(root.path() / "spctl_rejects");
    c.arrange();
    std::size_t before = server.count();
    updater::Install how;
    how.sha256 = c.sha256;
    EXPECT_FALSE(updater::_apply_update(c.bundle_path, c.url, how));
    EXPECT_TRUE(opened("xdg-open " + server.origin() + "/Talvona.dmg") ||
                opened("open " + server.origin() + "/Talvona.dmg"));
    EXPECT_EQ(server.count() - before, c.downloads ? 1u : 0u);
    EXPECT_EQ(tools().find("ditto -x -k") != std::string::npos, c.unpacks);
    EXPECT_EQ(tools().find("spctl -a -t exec") != std::string::npos, c.assesses);
    // No script, no download and no unpacked bundle stay behind; the installed bundle is untouched.
    EXPECT_EQ(temp_entries(), 0u);
    EXPECT_EQ(read(bundle / "Contents" / "version"), "old");
  }
}

TEST_F(Installer, AssessesTheUnpackedBundleAndReportsTheDownloadsProgress) {
  // Gatekeeper's refusal comes after the whole download and the unpacking.
  const std::string good = archive();
  server.reply(200, good, "application/zip");
  write(root.path() / "spctl_rejects", "");
  std::uint64_t last_got = 0, last_total = 0;
  updater::Install how;
  how.progress = [&](std::uint64_t got, std::uint64_t total) {
    last_got = got;
    last_total = total;
  };
  EXPECT_FALSE(updater::_apply_update(bundle.string(), url(), how));
  auto t = tools();
  auto unpack = t.find("ditto -x -k " + tmp.string() + "/talvona_upd_");
  ASSERT_NE(unpack, std::string::npos) << t;
  EXPECT_NE(t.find("/Talvona.zip " + tmp.string() + "/talvona_upd_"), std::string::npos) << t;
  auto assess = t.find("spctl -a -t exec " + tmp.string() + "/talvona_upd_");
  ASSERT_NE(assess, std::string::npos) << t;
  EXPECT_LT(unpack, assess);
  EXPECT_NE(t.find("/Talvona.app\n", assess), std::string::npos) << t;
  EXPECT_EQ(last_got, good.size());
  EXPECT_EQ(last_total, good.size());
}

// The whole road in a process of its own that ends after starting the script: the script sees it
// gone and swaps at once.
TEST_F(Installer, GoodArchiveIsSwappedInPlaceOnceTheProgramHasEnded) {
  const std::string good = archive();
  server.reply(200, good, "application/zip");
  const std::string digest = updater::_sha256_file(root.path() / "archive.tar");
  // Upper case and blanks around the digest are accepted.
  std::string shown = " " + digest + " ";
  for (auto& ch : shown) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto r = platform::run({APPLY_CHILD, bundle.string(), url(), shown}, {.timeout = std::chrono::seconds(30)});
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_TRUE(opened("open " + bundle.string()));
  ASSERT_TRUE(fakes::wait_until([&] { return temp_entries() == 0; }));
  EXPECT_EQ(read(bundle / "Contents" / "version"), "new");
  EXPECT_FALSE(fs::exists(bundle.string() + ".old"));
  EXPECT_NE(tools().find("xattr -dr com.apple.quarantine " + bundle.string() + "\n"), std::string::npos);
  EXPECT_EQ(tools().find("xdg-open"), std::string::npos);
}

TEST(SwapScript, IsTheTenLinesWithEveryPathOneQuotedWord) {
  EXPECT_EQ(updater::_q("/Applications/Talvona.app"), "'/Applications/Talvona.app'");
  EXPECT_EQ(updater::_q("/Users/o'neil/$HOME \"x\""), "'/Users/o'\\''neil/$HOME \"x\"'");
  EXPECT_EQ(updater::_swap_script("/Applications/Talvona.app", "/tmp/talvona_upd_x/Talvona.app",
                                  "/tmp/talvona_upd_x", 4242),
            "#!/bin/bash\n"
            "APP='/Applications/Talvona.app'\n"
            "NEW='/tmp/talvona_upd_x/Talvona.app'\n"
            "TMP='/tmp/talvona_upd_x'\n"
            "for i in $(seq 1 100); do kill -0 4242 2>/dev/null || break; sleep 0.2; done\n"
            "rm -rf \"$APP.old\"\n"
            "if mv \"$APP\" \"$APP.old\"; then if ditto \"$NEW\" \"$APP\"; then rm -rf \"$APP.old\"; "
            "else rm -rf \"$APP\"; mv \"$APP.old\" \"$APP\"; fi; fi\n"
            "xattr -dr com.apple.quarantine \"$APP\" 2>/dev/null\n"
            "open \"$APP\"\n"
            "rm -rf \"$TMP\"\n");
}

// The script run by bash on temporary folders, the program already gone.
class Swap : public Installer {
 protected:
  // Installs a new bundle over `app` with the script; returns bash's exit status.
  int swap(const fs::path& app) {
    fs::path upd = tmp / "talvona_upd_test";
    write(upd / "Talvona.app" / "Contents" / "version", "new");
    write(app / "Contents" / "version", "old");
    write(app.string() + ".old/stale", "");
    const fs::path script = upd / "swap.sh";
    write(script,
          updater::_swap_script(app.string(), (upd / "Talvona.app").string(), upd.string(), gone_pid()));
    return platform::run({"/bin/bash", script.string()}, {.timeout = std::chrono::seconds(30)}).exit_code;
  }
};

TEST_F(Swap, ReplacesTheBundleAndLeavesNothingBehind) {
  // A folder name with a quote, a dollar sign and blanks reaches the tools unchanged.
  for (const fs::path& app : {bundle, root.path() / "it's $HOME \"here\"" / "Talvona.app"}) {
    SCOPED_TRACE(app.string());
    fs::remove(log);
    swap(app);
    EXPECT_EQ(read(app / "Contents" / "version"), "new");
    EXPECT_FALSE(fs::exists(app.string() + ".old"));
    EXPECT_EQ(temp_entries(), 0u);
    EXPECT_NE(tools().find("xattr -dr com.apple.quarantine " + app.string() + "\n"), std::string::npos);
    EXPECT_NE(tools().find("open " + app.string() + "\n"), std::string::npos);
  }
}

TEST_F(Swap, FailedCopyPutsTheOldBundleBack) {
  // The copy fails half way, leaving a partial bundle where the old one was.
  write(root.path() / "ditto_fails", "");
  swap(bundle);
  EXPECT_EQ(read(bundle / "Contents" / "version"), "old");
  EXPECT_FALSE(fs::exists(bundle.string() + ".old"));
  EXPECT_NE(tools().find("open " + bundle.string() + "\n"), std::string::npos);
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(Swap, FailedMoveRemovesNothing) {
  fakes::write_tool(bin, "mv", "echo \"mv $*\" >> '" + log.string() + "'\nexit 1");
  swap(bundle);
  EXPECT_EQ(read(bundle / "Contents" / "version"), "old");
  EXPECT_EQ(tools().find("ditto "), std::string::npos);
  EXPECT_NE(tools().find("open " + bundle.string() + "\n"), std::string::npos);
}

}  // namespace
