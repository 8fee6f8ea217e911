// A WebSocket server on loopback that plays the realtime speech service, one script per connection.
// Beast stays in ws_server.cpp.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testws {

// One client connection, seen from the server's side. Used on the connection's own thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // The next message; nothing once the client closed the link or it broke.
  virtual std::optional<std::string> read() = 0;
  virtual void send(const std::string& text) = 0;
  // Breaks the TCP connection without a closing handshake.
  virtual void drop() = 0;
  // The closing handshake from the server's side.
  virtual void close() = 0;
};

// What one connection brought.
struct ConnRecord {
  std::string target;                 // request target: path and query
  std::vector<std::string> messages;  // text messages received, in order
  bool client_closed = false;         // the client ended with a closing handshake
  bool done = false;                  // the connection has ended
};

class Server {
 public:
  using Script = std::function<void(Conn&)>;
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // The script for connections accepted from now on.
  void set_script(Script s);
  // Records of the connections so far (copies).
  std::vector<ConnRecord> records();
  // Waits up to `secs` until every connection so far has ended.
  bool wait_done(double secs);
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testws
