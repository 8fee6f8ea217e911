// macOS listens for the hot key itself (an event tap in every application): no control socket.
#include "platform/control_socket.h"
#include "platform/error.h"

namespace platform {
namespace {

class NoControlServer final : public ControlServer {
 public:
  explicit NoControlServer(std::string path) : path_(std::move(path)) {}
  void start(Handler) override { throw Error("Unsupported", "no control socket on macOS"); }
  void stop() override {}
  const std::string& path() const override { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<ControlServer> make_control_server(const std::string& path) {
  return std::make_unique<NoControlServer>(path);
}

std::string send_control_command(const std::string&, const std::string&, std::chrono::milliseconds) {
  throw Error("Unsupported", "no control socket on macOS");
}

std::string control_socket_path(bool) {
  throw Error("Unsupported", "no control socket on macOS");
}

}  // namespace platform
