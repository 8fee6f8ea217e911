// The Wayland key poster: Ctrl+V and Return through the virtual keyboard of a real headless sway into
// a native GTK 3 field; and a compositor without virtual keyboards, where a paste fails and leaves
// the text on the clipboard.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/insert.h"
#include "fakes/fake_pasteboard.h"
#include "platform/error.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/process.h"
#include "sway.h"

namespace {

using std::chrono::milliseconds;

sway::Server* g_sway = nullptr;

// The GTK field of gtk_field.py, its output read on a thread.
class Field {
 public:
  explicit Field(const std::vector<std::string>& extra_env = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("GDK_BACKEND=wayland");
    env.emplace_back("NO_AT_BRIDGE=1");
    for (const auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string script = GTK_FIELD;
    char* argv[] = {script.data(), nullptr};
    posix_spawn(&pid_, script.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
        std::lock_guard g(m_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
      close(fd);
    });
  }
  ~Field() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  std::string output() {
    std::lock_guard g(m_);
    return text_;
  }
  // The last line starting with `prefix`, without it; nothing when there is none.
  std::string last(const std::string& prefix) {
    std::string all = output(), found;
    std::size_t pos = 0;
    bool any = false;
    while ((pos = all.find(prefix, pos)) != std::string::npos) {
      if (pos == 0 || all[pos - 1] == '\n') {
        auto end = all.find('\n', pos);
        found = all.substr(pos + prefix.size(),
                           end == std::string::npos ? std::string::npos : end - pos - prefix.size());
        any = true;
      }
      ++pos;
    }
    return any ? found : "<none>";
  }
  template <class F>
  bool wait_for(F cond, milliseconds timeout = milliseconds(10000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }
  bool ready() {
    return wait_for([this] { return output().find("ready\n") != std::string::npos; }, milliseconds(20000));
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::string text_;
};

class WaylandKeyPoster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_sway->running() || !platform::find_program("wl-copy"))
      GTEST_SKIP() << "needs sway and wl-clipboard (scripts/deps installs them)";
    if (std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"3.0\")' 2>/dev/null") != 0)
      GTEST_SKIP() << "needs python3-gi with GTK 3 (scripts/deps installs them)";
  }
  platform::desktop::WlCopyOwner clipboard_;
};

TEST_F(WaylandKeyPoster, CtrlVAndReturnReachANativeGtkField) {
  // Made first: its keyboard is the seat's only one, without which no window gets the focus.
  auto poster = platform::desktop::make_wayland_key_poster();
  Field field;
  ASSERT_TRUE(field.ready()) << field.output();

  // The very first key of the poster counts.
  clipboard_.set("erster Text", milliseconds(3000));
  poster->post(9, true);
  EXPECT_TRUE(field.wait_for([&] { return field.last("text: ") == "erster Text"; })) << field.output();

  // Another keyboard in between (the hot key pressed on a real one): the next paste still arrives.
  ASSERT_EQ(std::system("wtype -P Alt_R -p Alt_R"), 0);
  clipboard_.set(" – zweiter, Äpfel 🍎", milliseconds(3000));
  poster->post(9, true);
  EXPECT_TRUE(field.wait_for([&] { return field.last("text: ") == "erster Text – zweiter, Äpfel 🍎"; }))
      << field.output();

  // Return without Control: the field's activation, with the text as it stands.
  poster->post(36, false);
  EXPECT_TRUE(field.wait_for([&] { return field.last("return: ") == "erster Text – zweiter, Äpfel 🍎"; }))
      << field.output();
  // Control went up again: a plain key typed now is text, not a shortcut.
  ASSERT_EQ(std::system("wtype x"), 0);
  EXPECT_TRUE(field.wait_for([&] { return field.last("text: ") == "erster Text – zweiter, Äpfel 🍎x"; }))
      << field.output();
  clipboard_.end();
}

TEST_F(WaylandKeyPoster, TheKeymapIsTheUsersLayout) {
  // Dvorak puts V where US has the full stop: the key posted must be the one that types V there,
  // and the field must read it with the keymap uploaded.
  setenv("XKB_DEFAULT_LAYOUT", "us", 1);
  setenv("XKB_DEFAULT_VARIANT", "dvorak", 1);
  // Made first: its keyboard is the seat's only one, without which no window gets the focus.
  auto poster = platform::desktop::make_wayland_key_poster();
  Field field;
  ASSERT_TRUE(field.ready()) << field.output();
  clipboard_.set("dvorak", milliseconds(3000));
  poster->post(9, true);
  EXPECT_TRUE(field.wait_for([&] { return field.last("text: ") == "dvorak"; })) << field.output();
  unsetenv("XKB_DEFAULT_LAYOUT");
  unsetenv("XKB_DEFAULT_VARIANT");
  clipboard_.end();
}

// A Wayland compositor of the bare minimum: a seat and nothing else (as GNOME and KDE offer no
// virtual keyboards), on a socket of its own, served on a thread.
class SeatOnlyCompositor {
 public:
  SeatOnlyCompositor() {
    display_ = wl_display_create();
    socket_ = "talvona-seat-only-" + std::to_string(getpid());
    wl_display_add_socket(display_, socket_.c_str());
    wl_global_create(display_, &wl_seat_interface, 1, nullptr,
                     [](wl_client* c, void*, uint32_t version, uint32_t id) {
                       wl_resource_create(c, &wl_seat_interface, static_cast<int>(version), id);
                     });
    thread_ = std::thread([this] {
      wl_event_loop* loop = wl_display_get_event_loop(display_);
      while (!stop_) {
        wl_event_loop_dispatch(loop, 50);
        wl_display_flush_clients(display_);
      }
    });
  }
  ~SeatOnlyCompositor() {
    stop_ = true;
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
  }
  const std::string& socket() const { return socket_; }

 private:
  wl_display* display_;
  std::string socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WaylandKeyPosterWithoutVirtualKeyboards, APasteFailsAndTheTextStaysOnTheClipboard) {
  if (!g_sway->running()) GTEST_SKIP() << "needs a runtime folder for the compositor's socket";
  const std::string saved = std::getenv("WAYLAND_DISPLAY");
  SeatOnlyCompositor compositor;
  setenv("WAYLAND_DISPLAY", compositor.socket().c_str(), 1);
  unsetenv("YDOTOOL_SOCKET");
  auto poster = platform::desktop::make_wayland_key_poster();
  try {
    poster->post(9, true);
    ADD_FAILURE() << "a paste went out without a virtual keyboard";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.kind(), "Unsupported");
    EXPECT_NE(std::string(e.what()).find("press Ctrl+V by hand"), std::string::npos) << e.what();
  }

  // The insertion with that poster: no paste, and the dictated text is left on the clipboard
  // instead of the text from before.
  auto pb = std::make_shared<fakes::FakePasteboard>(std::string("vorher"));
  dictate_rt::set_pasteboard(pb);
  dictate_rt::set_key_poster(std::shared_ptr<platform::KeyPoster>(std::move(poster)));
  dictate_rt::set_sleeper([](double) {});
  EXPECT_FALSE(dictate_rt::inject_text("diktiert"));
  EXPECT_EQ(pb->get(), "diktiert");
  dictate_rt::set_pasteboard(nullptr);
  dictate_rt::set_key_poster(nullptr);
  dictate_rt::set_sleeper({});
  setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_sway = new sway::Server();
  ::testing::AddGlobalTestEnvironment(g_sway);
  return RUN_ALL_TESTS();
}
