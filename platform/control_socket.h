// The control socket: one-word commands (`talvona ptt press`) from the user's own processes to the
// running program, so that a desktop's key bindings can drive the hot key where the program cannot
// listen for keys itself (Wayland compositors).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// The longest command line a client may send; anything longer is refused unread.
inline constexpr std::size_t kControlLineMax = 64;

class ControlServer {
 public:
  // Gets one command line (without its newline) and returns the answer line: "ok" or "error: …".
  using Handler = std::function<std::string(const std::string& command)>;
  virtual ~ControlServer() = default;
  // Listens on a thread of the server's own; the handler runs on that thread, one client at a time.
  // Clients of another user are refused before they are read. A socket file left by a program that
  // no longer runs is replaced. Throws platform::Error: kind "AddressInUse" when a running program
  // already answers there, "OSError" when the socket cannot be made.
  virtual void start(Handler handler) = 0;
  // Stops listening and removes the socket file; no handler runs after it returns.
  virtual void stop() = 0;
  // Where the server listens.
  virtual const std::string& path() const = 0;
};

// A server for the socket at `path`, whose folder must exist.
std::unique_ptr<ControlServer> make_control_server(const std::string& path);

// Sends one command line to the program at `path` and returns its answer line. Throws platform::Error:
// kind "NotRunning" when no program listens there, "Timeout" when it does not answer within
// `timeout`, "OSError" otherwise.
std::string send_control_command(const std::string& path, const std::string& command,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The control socket of this user: $XDG_RUNTIME_DIR/talvona/control, or, without XDG_RUNTIME_DIR,
// /tmp/talvona-<uid>/control. With `make_folder` the folder is created (mode 0700) and checked:
// it must be a real folder owned by this user and open to nobody else (its mode is narrowed to 0700
// when it is wider). Throws platform::Error kind "UnsafeFolder" when it is not safe to use.
std::string control_socket_path(bool make_folder);

}  // namespace platform
