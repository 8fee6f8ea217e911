// The clipboard on Linux: the CLIPBOARD selection, UTF-8 text only.
//
// Setting hands the text to a helper process (xclip, else xsel; in a Wayland session `wl-copy
// --foreground`, which this process tracks and ends once it is replaced: see wayland_clipboard.h) that
// owns the selection and serves every paste until another program takes it over. A helper rather
// than an owner inside this process, because
// - the text outlives the program: the user's clipboard that the insertion puts back survives a quit
//   or a crash of the program, as it does on macOS;
// - serving never depends on one of our threads being free (the main thread blocks in some dialogs),
//   and the helpers already speak the whole selection protocol, large transfers included.
// Each new helper takes the selection from the one before, which then exits, so at most one runs.
//
// The text of a dictation is an exception: it is on the clipboard only for the moment of its paste,
// and starting a helper costs tens of milliseconds between the transcript and the text at the cursor.
// So this process owns the selection itself for that moment (a thread of its own serves the
// requests) and hands the text to a helper afterwards only when it is to stay there.
//
// Reading asks the selection owner directly over a connection of its own and gives up after the
// read time-out (wl-paste, killed at the time-out, under Wayland).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/wayland_clipboard.h"
#include "platform/linux/x11_common.h"
#include "platform/pasteboard.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The tools exchange UTF-8 whatever the user's locale says.
const std::map<std::string, std::string> kUtf8Env = {{"LC_ALL", "C.UTF-8"}};

bool wayland_session() {
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return w && *w;
}

// Starts `argv` in a session of its own with `input` on its standard input and its output
// discarded, and waits at most `timeout` for it to exit (the helpers exit at once, leaving a child
// behind that serves the selection). Returns the exit status.
int run_helper(const std::vector<std::string>& argv, const std::string& input, milliseconds timeout) {
  auto exe = find_program(argv[0]);
  if (!exe) throw Error("FileNotFoundError", "No such file or directory: '" + argv[0] + "'");

  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw Error("OSError", std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: a Ctrl+C in the terminal that started the program must not take the
  // clipboard with it. Default signal dispositions, whatever this process blocks.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && kUtf8Env.count(kv.substr(0, eq))) continue;
    env_store.push_back(kv);
  }
  for (const auto& [k, v] : kUtf8Env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  argv_store[0] = *exe;
  for (auto& s : argv_store) args.push_back(s.data());
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  if (rc != 0) {
    close(in[1]);
    throw Error("OSError", argv[0] + ": " + std::strerror(rc));
  }

  // Feed the text; a helper that stops reading must not block us past the time-out.
  auto deadline = Clock::now() + timeout;
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t off = 0;
  bool write_failed = false;
  while (off < input.size()) {
    ssize_t n = write_no_sigpipe(in[1], input.data() + off, input.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
      pollfd p{in[1], POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    write_failed = true;
    break;
  }
  close(in[1]);

  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) throw Error("OSError", std::string("waitpid: ") + std::strerror(errno));
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      throw Error("Timeout", argv[0] + " did not finish in time");
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (write_failed) throw Error("OSError", argv[0] + " did not take the whole text");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the CLIPBOARD selection as UTF8_STRING over its own connection. Nothing when there is no
// owner, no text, or no answer before `deadline`.
std::optional<std::string> x11_read(Clock::time_point deadline) {
  auto conn = x11::open_display();
  if (!conn) return std::nullopt;
  Display* dpy = conn.get();
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom incr = XInternAtom(dpy, "INCR", False);
  Atom prop = XInternAtom(dpy, "TALVONA_CLIPBOARD", False);
  if (XGetSelectionOwner(dpy, clipboard) == None) return std::nullopt;

  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  XConvertSelection(dpy, clipboard, utf8, prop, win, CurrentTime);
  XFlush(dpy);

  // Waits for the next event on `win` of `type` that `match` accepts.
  auto wait_for = [&](int type, auto match, XEvent& out) {
    for (;;) {
      while (XCheckTypedWindowEvent(dpy, win, type, &out)) {
        if (match(out)) return true;
      }
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
      XEventsQueued(dpy, QueuedAfterReading);
    }
  };
  // The property's type and bytes; type None when it is absent.
  auto read_property = [&](bool remove, Atom& type) {
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string bytes;
    type = None;
    if (XGetWindowProperty(dpy, win, prop, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success &&
        data) {
      bytes.assign(reinterpret_cast<char*>(data), n * static_cast<unsigned long>(format / 8));
    }
    if (data) XFree(data);
    return bytes;
  };

  XEvent ev;
  if (!wait_for(
          SelectionNotify, [&](const XEvent& e) { return e.xselection.selection == clipboard; }, ev) ||
      ev.xselection.property == None) {
    return std::nullopt;
  }
  Atom type = None;
  std::string text = read_property(false, type);
  if (type != incr) {
    XDeleteProperty(dpy, win, prop);
    XFlush(dpy);
  } else {
    // Large text comes in pieces: deleting the property asks the owner for the next one, and an
    // empty piece ends the transfer. Notices queued before the first deletion are stale.
    XSync(dpy, False);
    while (XCheckTypedWindowEvent(dpy, win, PropertyNotify, &ev)) {
    }
    XDeleteProperty(dpy, win, prop);
    XFlush(dpy);
    text.clear();
    type = None;
    auto new_value = [&](const XEvent& e) {
      return e.xproperty.atom == prop && e.xproperty.state == PropertyNewValue;
    };
    for (;;) {
      if (!wait_for(PropertyNotify, new_value, ev)) return std::nullopt;
      Atom piece_type = None;
      std::string piece = read_property(true, piece_type);
      if (piece_type == None) continue;
      type = piece_type;
      if (piece.empty()) break;
      text += piece;
    }
  }
  if (type != utf8 && type != XA_STRING) return std::nullopt;
  return text;
}

Window clipboard_owner() {
  auto conn = x11::open_display();
  if (!conn) return None;
  // xsel offers UTF-8 only when the UTF8_STRING atom exists already (a fresh X server has none).
  XInternAtom(conn.get(), "UTF8_STRING", False);
  return XGetSelectionOwner(conn.get(), XInternAtom(conn.get(), "CLIPBOARD", False));
}

// Owns the CLIPBOARD selection from this process, over a connection and a thread of its own that
// answer other programs' requests for the text. Small texts only: larger ones take the helpers,
// which also speak the protocol for transfers in pieces.
class SelectionOwner {
 public:
  // Larger texts would need transfers in pieces.
  static constexpr std::size_t kMaxBytes = 64 * 1024;

  ~SelectionOwner() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Takes the selection with `text`; false when there is no display or the server did not grant it
  // before `timeout`.
  bool own(const std::string& text, milliseconds timeout) {
    std::unique_lock g(m_);
    if (!started_ && !start()) return false;
    pending_ = text;
    const std::uint64_t ticket = ++requested_;
    g.unlock();
    wake();
    g.lock();
    if (!cv_.wait_for(g, timeout, [&] { return answered_ >= ticket || !alive_; })) return false;
    return alive_ && granted_ && answered_ == ticket;
  }

  // The text while the selection is still ours. The server is asked, since the notice that another
  // program took it over may still be on its way to our thread.
  std::optional<std::string> owned_text() {
    std::string text;
    Window win;
    {
      std::lock_guard g(m_);
      if (!owned_) return std::nullopt;
      text = text_;
      win = win_;
    }
    if (clipboard_owner() != win) return std::nullopt;
    return text;
  }

 private:
  bool start() {
    dpy_ = x11::open_display();
    if (!dpy_) return false;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    Display* d = dpy_.get();
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, win_, PropertyChangeMask);
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    timestamp_ = XInternAtom(d, "TIMESTAMP", False);
    mime_ = XInternAtom(d, "text/plain;charset=utf-8", False);
    stamp_ = XInternAtom(d, "TALVONA_STAMP", False);
    XFlush(d);
    started_ = alive_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void wake() {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    Display* d = dpy_.get();
    for (;;) {
      {
        std::lock_guard g(m_);
        if (stop_) break;
        if (requested_ > asked_) {
          // The selection is taken with a time of the server's clock, which an empty append to our
          // own window's property brings back in its notice.
          asked_ = requested_;
          XChangeProperty(d, win_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
          XFlush(d);
        }
      }
      while (XPending(d) > 0) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] ssize_t r = ::read(wake_fd_, &n, sizeof n);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the X server went away
    }
    std::lock_guard g(m_);
    alive_ = owned_ = false;
    cv_.notify_all();
  }

  void handle(XEvent& ev) {
    Display* d = dpy_.get();
    if (ev.type == PropertyNotify && ev.xproperty.window == win_ && ev.xproperty.atom == stamp_) {
      std::unique_lock g(m_);
      if (answered_ >= asked_) return;
      const Time t = ev.xproperty.time;
      text_ = pending_;
      g.unlock();
      XSetSelectionOwner(d, clipboard_, win_, t);
      const bool ok = XGetSelectionOwner(d, clipboard_) == win_;
      g.lock();
      owned_ = ok;
      time_ = t;
      granted_ = ok;
      answered_ = asked_;
      cv_.notify_all();
      return;
    }
    if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard_) {
      std::lock_guard g(m_);
      if (ev.xselectionclear.time == CurrentTime || ev.xselectionclear.time >= time_) owned_ = false;
      return;
    }
    if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
  }

  // One request of another program; a refusal is a notice without a property.
  void answer(const XSelectionRequestEvent& r) {
    Display* d = dpy_.get();
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.display = d;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = None;
    // Clients from before the conventions name no property: the target stands in for it.
    const Atom prop = r.property == None ? r.target : r.property;
    std::string text;
    bool ours;
    Time since;
    {
      std::lock_guard g(m_);
      ours = owned_;
      since = time_;
      if (ours) text = text_;
    }
    if (ours && r.selection == clipboard_ && (r.time == CurrentTime || r.time >= since)) {
      if (r.target == targets_) {
        const long list[] = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                             static_cast<long>(utf8_), static_cast<long>(mime_)};
        XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 4);
        n.property = prop;
      } else if (r.target == timestamp_) {
        const long t = static_cast<long>(since);
        XChangeProperty(d, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
        n.property = prop;
      } else if (r.target == utf8_ || r.target == mime_) {
        XChangeProperty(d, r.requestor, prop, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        n.property = prop;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
    XFlush(d);
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool started_ = false, alive_ = false, stop_ = false;
  std::uint64_t requested_ = 0;  // takes asked for by own()
  std::uint64_t asked_ = 0;      // of those, the ones the thread has begun
  std::uint64_t answered_ = 0;   // and finished
  bool granted_ = false;         // the outcome of the last one finished
  bool owned_ = false;           // the selection is ours, with text_ since time_
  std::string pending_, text_;
  Time time_ = CurrentTime;
  x11::DisplayPtr dpy_;
  Window win_ = None;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, timestamp_ = None, mime_ = None, stamp_ = None;
  int wake_fd_ = -1;
  std::thread thread_;
};

class LinuxPasteboard final : public Pasteboard {
 public:
  LinuxPasteboard(desktop::ClipboardTool tool, milliseconds read_timeout)
      : tool_(tool), read_timeout_(read_timeout) {}

  std::optional<std::string> get() override {
    try {
      if (use_wayland()) {
        RunOptions o;
        o.timeout = read_timeout_;
        o.env_extra = kUtf8Env;
        RunResult r = run({"wl-paste", "--no-newline", "--type", "text"}, o);
        if (r.timed_out || r.exit_code != 0) return std::nullopt;
        return r.out;
      }
      return x11_read(Clock::now() + read_timeout_);
    } catch (...) {
      return std::nullopt;
    }
  }

  void set_for_paste(const std::string& text) override {
    if (text.size() <= SelectionOwner::kMaxBytes && !use_wayland()) {
      SelectionOwner* owner;
      {
        std::lock_guard g(m_);
        if (!owner_) owner_ = std::make_unique<SelectionOwner>();
        owner = owner_.get();
      }
      if (owner->own(text, milliseconds(2000))) return;
    }
    set(text);
  }

  void keep() noexcept override {
    try {
      std::optional<std::string> text;
      {
        std::lock_guard g(m_);
        if (owner_) text = owner_->owned_text();
      }
      // Taken over by now (a clipboard manager, the user's next copy): that content stays.
      if (text) set(*text);
    } catch (...) {
    }
  }

  void set(const std::string& text) override {
    std::lock_guard g(m_);
    auto t = tool();
    if (t == desktop::ClipboardTool::wayland) {
      wl_copy_.set(text, milliseconds(2000));
      return;
    }
    if (!x11::open_display()) throw Error("OSError", "cannot open the X display");
    Window before = clipboard_owner();
    std::vector<std::string> argv;
    if (t == desktop::ClipboardTool::xsel) {
      argv = {"xsel", "--clipboard", "--input"};
    } else {
      argv = {"xclip", "-selection", "clipboard", "-target", "UTF8_STRING", "-in"};
    }
    if (text.empty() && t == desktop::ClipboardTool::xsel) {
      // xsel cannot own an empty selection: the nearest it can do is an empty clipboard.
      int rc = run_helper({"xsel", "--clipboard", "--clear"}, "", milliseconds(2000));
      if (rc != 0) throw Error("CalledProcessError", "xsel exited with status " + std::to_string(rc));
      return;
    }
    int rc = run_helper(argv, text, milliseconds(2000));
    if (rc != 0) throw Error("CalledProcessError", argv[0] + " exited with status " + std::to_string(rc));
    // The helper may take the selection only after it has gone to the background: the text is on
    // the clipboard once the owner has changed.
    auto deadline = Clock::now() + milliseconds(2000);
    for (;;) {
      Window now = clipboard_owner();
      if (now != None && now != before) return;
      if (Clock::now() >= deadline) throw Error("Timeout", argv[0] + " did not take the clipboard");
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

 private:
  bool use_wayland() const {
    if (tool_ != desktop::ClipboardTool::automatic) return tool_ == desktop::ClipboardTool::wayland;
    return wayland_session() && find_program("wl-copy") && find_program("wl-paste");
  }

  desktop::ClipboardTool tool() const {
    if (use_wayland()) return desktop::ClipboardTool::wayland;
    if (tool_ != desktop::ClipboardTool::automatic) return tool_;
    if (find_program("xclip")) return desktop::ClipboardTool::xclip;
    if (find_program("xsel")) return desktop::ClipboardTool::xsel;
    throw Error("FileNotFoundError", "the clipboard needs xclip or xsel");
  }

  std::mutex m_;
  std::unique_ptr<SelectionOwner> owner_;  // made on the first paste
  desktop::WlCopyOwner wl_copy_;           // the Wayland clipboard's owner, when this program started it
  desktop::ClipboardTool tool_;
  milliseconds read_timeout_;
};

}  // namespace

namespace desktop {
std::unique_ptr<Pasteboard> make_linux_pasteboard(ClipboardTool tool, milliseconds read_timeout) {
  return std::make_unique<LinuxPasteboard>(tool, read_timeout);
}
}  // namespace desktop

std::unique_ptr<Pasteboard> make_pasteboard() {
  return desktop::make_linux_pasteboard(desktop::ClipboardTool::automatic, milliseconds(1000));
}

}  // namespace platform
