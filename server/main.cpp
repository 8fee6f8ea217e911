// talvona-server: the service back end, and its admin commands.
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "server/admin.h"
#include "server/api.h"
#include "server/engine_setup.h"
#include "server/http_server.h"
#include "server/options.h"
#include "server/storage.h"

namespace {

std::shared_ptr<spdlog::logger> make_logger(const backend::Options& o) {
  std::shared_ptr<spdlog::logger> log;
  if (o.log == "-") {
    log = spdlog::stdout_logger_mt("talvona-server");
  } else {
    const auto file = o.log.empty() ? o.data / "talvona-server.log" : std::filesystem::path(o.log);
    log = spdlog::rotating_logger_mt("talvona-server", file.string(), 10'000'000, 3);
  }
  log->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %v");
  log->flush_on(spdlog::level::info);
  spdlog::set_default_logger(log);
  return log;
}

// The bound port, for whoever started us on port 0; replaced whole so a reader never sees half.
void write_port_file(const std::filesystem::path& file, std::uint16_t port) {
  const auto tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, file);
}

}  // namespace

int main(int argc, char** argv) {
  backend::Command cmd;
  try {
    cmd = backend::parse_command_line(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "talvona-server: " << e.what() << "\n(talvona-server --help lists the options)\n";
    return 2;
  }
  if (cmd.kind == backend::Command::help) {
    std::cout << cmd.help_text;
    return 0;
  }
  if (cmd.kind == backend::Command::version) {
    std::cout << "talvona-server " << TALVONA_VERSION << "\n";
    return 0;
  }
  const backend::Options& o = cmd.options;
  try {
    std::filesystem::create_directories(o.data);
    std::filesystem::permissions(o.data, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    auto storage = backend::open_storage(o.database, o.data);
    if (cmd.kind == backend::Command::admin)
      return backend::run_admin(cmd.admin_args, *storage, std::cout, std::cerr);

    auto log = make_logger(o);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    backend::ApiConfig api_config;
    api_config.release = o.release;
    api_config.dmg_file = o.dmg_file;
    api_config.quota_secs_per_hour = o.quota_minutes_per_hour * 60;
    api_config.tts_secret = o.tts_secret;
    backend::Api api(*storage, backend::make_engines(o), api_config);

    backend::ServerConfig sc;
    sc.host = o.host;
    sc.port = o.port;
    sc.threads = o.threads ? o.threads : cores;
    sc.blocking_threads = (o.decoders ? o.decoders : cores) + 2;
    sc.max_connections = o.max_connections;
    sc.header_timeout = std::chrono::seconds(o.header_timeout_secs);
    sc.body_timeout = std::chrono::seconds(o.body_timeout_secs);
    sc.max_realtime_sessions = o.realtime_sessions ? o.realtime_sessions : (o.decoders ? o.decoders : cores);
    sc.realtime.idle = std::chrono::seconds(o.realtime_idle_secs);
    sc.tls_cert = o.tls_cert;
    sc.tls_key = o.tls_key;
    sc.reuse_port = o.reuse_port;
    backend::HttpServer server(api, sc, log);
    if (!o.port_file.empty()) write_port_file(o.port_file, server.port());
    const std::string origin = std::string(o.tls_cert.empty() ? "http" : "https") + "://" +
                               (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" +
                               std::to_string(server.port());
    log->info("listening on {} (engine {}, clean-up {}, data {}, database {})", origin, o.engine, o.clean,
              o.data.string(), o.database.empty() ? "SQLite" : backend::redacted_url(o.database));
    std::cout << "talvona-server: listening on " << origin << std::endl;
    server.run_until_signal();
    log->info("stopped");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "talvona-server: " << e.what() << "\n";
    return 1;
  }
}
