// The control socket for the desktop's key bindings: a real Unix socket, the real controller behind
// it, and clients of this user, of another user and of none.
#include "platform/control_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/control.h"
#include "core/core_fixture.h"
#include "platform/error.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace dictate_rt;
using platform::Key;

namespace {

bool operator==(const ControllerFlags& a, const ControllerFlags& b) {
  return a.recording == b.recording && a.toggle_pending == b.toggle_pending && a.toggle_mode == b.toggle_mode;
}
const ControllerFlags idle{false, false, false};
const ControllerFlags holding{true, true, false};
const ControllerFlags toggled{true, false, true};

// Sends raw bytes and returns whatever the server answers before it closes.
std::string raw_exchange(const std::string& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return "connect failed: " + std::string(std::strerror(errno));
  }
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server stopped reading
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

class ControlSocket : public CoreFixture {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    dir_ = fs::temp_directory_path() / ("talvona-control-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    path_ = (dir_ / "control").string();
  }
  void TearDown() override {
    if (server_) server_->stop();
    CoreFixture::TearDown();
    fs::remove_all(dir_);
  }
  void serve() {
    server_ = platform::make_control_server(path_);
    server_->start([](const std::string& line) { return control_command(line); });
  }
  std::string send(const std::string& command) { return platform::send_control_command(path_, command); }

  fs::path dir_;
  std::string path_;
  std::unique_ptr<platform::ControlServer> server_;
};

TEST_F(ControlSocket, PressAndReleaseDriveTheControllerLikeTheHotKey) {
  serve();
  EXPECT_EQ(fs::status(path_).type(), fs::file_type::socket);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Held past the threshold: push-to-talk.
  EXPECT_EQ(send("press"), "ok");
  EXPECT_TRUE(controller_flags() == holding);
  EXPECT_TRUE(_processing.load());
  EXPECT_EQ(send("press"), "ok");  // a repeated press while holding changes nothing, as key repeat
  EXPECT_TRUE(controller_flags() == holding);
  clock_ = clock_ + 1.0;
  EXPECT_EQ(send("release"), "ok");
  EXPECT_TRUE(controller_flags() == idle);
  ASSERT_TRUE(idle_again());

  // A short press and release: a tap that toggles, ended by the next press.
  EXPECT_EQ(send("press"), "ok");
  clock_ = clock_ + 0.1;
  EXPECT_EQ(send("release"), "ok");
  EXPECT_TRUE(controller_flags() == toggled);
  EXPECT_EQ(send("press"), "ok");
  EXPECT_TRUE(controller_flags() == idle);
  EXPECT_EQ(send("release"), "ok");
  EXPECT_TRUE(controller_flags() == idle);
  ASSERT_TRUE(idle_again());

  // toggle is a tap, whatever key PTT_KEY names; a line ending in CR LF counts the same.
  PTT_KEY = Key::f8;
  EXPECT_EQ(send("toggle"), "ok");
  EXPECT_TRUE(controller_flags() == toggled);
  on_press(Key::alt_r);  // no longer the hot key
  EXPECT_TRUE(controller_flags() == toggled);
  EXPECT_EQ(raw_exchange(path_, "toggle\r\n"), "ok\n");
  EXPECT_TRUE(controller_flags() == idle);
  ASSERT_TRUE(idle_again());
  EXPECT_EQ(audio_->opens(), 3);
}

TEST_F(ControlSocket, RefusesAnythingButTheThreeWords) {
  serve();
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer_starts;
  };
  const std::vector<Case> cases = {
      {"unknown word", "jump\n", "error: unknown command"},
      {"empty line", "\n", "error: unknown command"},
      {"nothing at all", "", "error: unknown command"},
      {"word with more", "press now\n", "error: unknown command"},
      {"upper case", "PRESS\n", "error: unknown command"},
      {"NUL inside", std::string("press\0x\n", 8), "error: unknown command"},
      {"just over the limit", std::string(platform::kControlLineMax + 1, 'p') + "\n",
       "error: refused: command too long"},
      {"a megabyte without newline", std::string(1 << 20, 'x'), "error: refused: command too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = raw_exchange(path_, c.bytes);
    EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.back(), '\n');
    EXPECT_TRUE(controller_flags() == idle);
  }
  EXPECT_FALSE(_processing.load());
  // The server still answers after all that.
  EXPECT_EQ(send("toggle"), "ok");
  EXPECT_TRUE(controller_flags() == toggled);
  EXPECT_EQ(send("toggle"), "ok");
  ASSERT_TRUE(idle_again());
}

TEST_F(ControlSocket, RefusesAnotherUsersProcessEvenWhenTheFileModesLetItIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  serve();
  // Wider modes than the program ever sets, so that only the peer check stands in the way.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(path_, fs::perms::all);
  // A client as the user nobody, started as `setpriv --reuid=nobody` starts it, that prints the answer.
  const std::string client =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
      "s.connect(sys.argv[1])\n"
      "try:\n"
      "    s.sendall(b'press\\n')\n"
      "    s.shutdown(socket.SHUT_WR)\n"
      "except OSError:\n"
      "    pass  # refused before it was read\n"
      "sys.stdout.write(s.makefile('rb').readline().decode().rstrip('\\n'))\n";
  platform::RunOptions o;
  o.timeout = std::chrono::milliseconds(20000);
  o.capture_stderr = true;
  platform::RunResult r = platform::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/usr/bin/python3", "-c", client, path_},
                                        o);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string answer = r.out;
  EXPECT_EQ(answer, "error: refused: the command comes from another user");
  EXPECT_TRUE(controller_flags() == idle);
  EXPECT_FALSE(_processing.load());
  // This user's own command still goes through.
  EXPECT_EQ(send("toggle"), "ok");
  EXPECT_TRUE(controller_flags() == toggled);
  EXPECT_EQ(send("toggle"), "ok");
  ASSERT_TRUE(idle_again());
}

TEST_F(ControlSocket, StaleSocketIsReplacedAndALiveOneKept) {
  // What a crashed program leaves: a socket file that nobody listens on any more.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  ASSERT_EQ(fs::status(path_).type(), fs::file_type::socket);
  EXPECT_THROW(send("press"), platform::Error);
  serve();
  EXPECT_EQ(send("toggle"), "ok");
  EXPECT_TRUE(controller_flags() == toggled);

  // A second program finds the first one answering: it leaves the socket alone.
  auto second = platform::make_control_server(path_);
  try {
    second->start([](const std::string&) { return std::string("error: the second"); });
    ADD_FAILURE() << "the second server started";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.kind(), "AddressInUse");
  }
  second->stop();
  EXPECT_EQ(send("toggle"), "ok");
  EXPECT_TRUE(controller_flags() == idle);
  ASSERT_TRUE(idle_again());

  // Stopping removes the file; a command then finds nobody.
  server_->stop();
  EXPECT_FALSE(fs::exists(path_));
  try {
    send("press");
    ADD_FAILURE() << "a command reached a stopped server";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.kind(), "NotRunning");
  }
}

TEST(ControlSocketPath, RuntimeFolderOrAPrivateFallback) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  auto base = fs::temp_directory_path() / ("talvona-runtime-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "talvona");
  fs::permissions(base / "talvona", fs::perms::all);  // too wide: narrowed
  ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
  EXPECT_EQ(platform::control_socket_path(true), (base / "talvona" / "control").string());
  EXPECT_EQ(fs::status(base / "talvona").permissions() & fs::perms::all, fs::perms::owner_all);

  // A file, or a link, where the folder belongs is not used.
  fs::remove_all(base / "talvona");
  { std::ofstream(base / "talvona") << "x"; }
  EXPECT_THROW(platform::control_socket_path(true), platform::Error);
  fs::remove(base / "talvona");
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / "talvona");
  EXPECT_THROW(platform::control_socket_path(true), platform::Error);
  fs::remove(base / "talvona");

  // Another user's folder is not used either.
  if (::geteuid() == 0) {
    fs::create_directories(base / "talvona");
    ASSERT_EQ(::chown((base / "talvona").c_str(), 65534, 65534), 0);
    EXPECT_THROW(platform::control_socket_path(true), platform::Error);
  }

  // Without a runtime folder (or with a relative one), one of this user's own in /tmp.
  const std::string fallback = "/tmp/talvona-" + std::to_string(::geteuid()) + "/control";
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::control_socket_path(false), fallback);
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_EQ(platform::control_socket_path(false), fallback);

  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(base);
}

}  // namespace
