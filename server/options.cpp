#include "server/options.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace backend {

namespace po = boost::program_options;

namespace {

const char* const ADMIN_COMMANDS[] = {"threads", "thread", "reply", "release"};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void parse_listen(const std::string& text, Options& o) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("--listen takes HOST:PORT, e.g. 127.0.0.1:8080");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  char* end = nullptr;
  const long n = std::strtol(port.c_str(), &end, 10);
  if (host.empty() || port.empty() || *end != '\0' || n < 0 || n > 65535)
    throw std::runtime_error("--listen takes HOST:PORT, e.g. 127.0.0.1:8080");
  o.host = host;
  o.port = static_cast<std::uint16_t>(n);
}

po::options_description server_options(Options& o, std::string& listen, std::string& config) {
  po::options_description d("talvona-server options");
  // clang-format off
  d.add_options()
    ("help,h", "this text")
    ("version", "the server's version")
    ("config", po::value(&config), "read further options from this file (KEY = value lines)")
    ("listen", po::value(&listen)->default_value("127.0.0.1:8080"), "HOST:PORT to listen on (port 0: any free port)")
    ("port-file", po::value<std::string>(), "write the bound port to this file once listening")
    ("data", po::value<std::string>(), "data folder (default $XDG_DATA_HOME/talvona-server)")
    ("log", po::value(&o.log), "log file; '-' for standard output (default <data>/talvona-server.log)")
    ("database", po::value(&o.database), "postgresql://USER:PASSWORD@HOST/DB: a database several servers share (or TALVONA_SERVER_DATABASE; default SQLite in --data)")
    ("reuse-port", po::bool_switch(&o.reuse_port), "let several talvona-server processes listen on the same port (needs --database)")
    ("engine", po::value(&o.engine)->default_value("offline"), "transcription: offline|openai|elevenlabs|gemini")
    ("engine-key", po::value(&o.engine_key), "provider key for --engine (or TALVONA_SERVER_ENGINE_KEY)")
    ("clean", po::value(&o.clean)->default_value("offline"), "clean-up: offline|openai|gemini|none")
    ("clean-key", po::value(&o.clean_key), "provider key for --clean (or TALVONA_SERVER_CLEAN_KEY; default the engine key)")
    ("elevenlabs-key", po::value(&o.elevenlabs_key), "ElevenLabs key for realtime tokens (or TALVONA_SERVER_ELEVENLABS_KEY)")
    ("tts-secret", po::value(&o.tts_secret), "value the speech call wants in X-Morva-Secret (or TALVONA_SERVER_TTS_SECRET; default: none asked)")
    ("latest-version", po::value(&o.release.version)->default_value(TALVONA_VERSION), "version the program is offered")
    ("zip-url", po::value(&o.release.zip), "address of the update archive")
    ("dmg-url", po::value(&o.release.dmg), "address of the disk image")
    ("linux-url", po::value(&o.release.linux_url), "address of the Linux download")
    ("sha256", po::value(&o.release.sha256), "hex SHA-256 of the update archive")
    ("notes", po::value(&o.release.notes), "release notes")
    ("dmg-file", po::value<std::string>(), "file served at /Talvona.dmg")
    ("tls-cert", po::value<std::string>(), "certificate chain (PEM): serve HTTPS")
    ("tls-key", po::value<std::string>(), "private key (PEM) for --tls-cert")
    ("threads", po::value(&o.threads)->default_value(0), "network threads (0: one per core)")
    ("decoders", po::value(&o.decoders)->default_value(0), "warm offline decoders (0: one per core)")
    ("max-connections", po::value(&o.max_connections)->default_value(256), "connections served at once; more get 503")
    ("quota-minutes", po::value(&o.quota_minutes_per_hour)->default_value(240), "minutes of audio a device may have transcribed per hour")
    ("header-timeout", po::value(&o.header_timeout_secs)->default_value(10), "seconds a client may take to send the request head")
    ("body-timeout", po::value(&o.body_timeout_secs)->default_value(60), "seconds a client may take to send the body")
    ("realtime-sessions", po::value(&o.realtime_sessions)->default_value(0), "live transcriptions at once (0: one per decoder); more get 503")
    ("realtime-idle", po::value(&o.realtime_idle_secs)->default_value(30), "seconds a live transcription may send nothing before it is closed");
  // clang-format on
  return d;
}

}  // namespace

std::filesystem::path default_data_dir() {
  std::string base = env("XDG_DATA_HOME");
  if (base.empty() || base.front() != '/') {
    std::string home = env("HOME");
    if (home.empty()) home = ".";
    base = home + "/.local/share";
  }
  return std::filesystem::path(base) / "talvona-server";
}

Command parse_command_line(int argc, const char* const argv[]) {
  Command cmd;
  Options& o = cmd.options;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const bool is_admin = !args.empty() && std::find(std::begin(ADMIN_COMMANDS), std::end(ADMIN_COMMANDS),
                                                   args[0]) != std::end(ADMIN_COMMANDS);

  std::string listen, config;
  auto desc = server_options(o, listen, config);
  po::variables_map vm;
  try {
    if (is_admin) {
      // The admin commands take --data, --database (and --config) anywhere; everything else is theirs.
      po::options_description admin("admin options");
      admin.add_options()("data", po::value<std::string>())("config", po::value(&config))(
          "database", po::value(&o.database));
      auto parsed = po::command_line_parser(args).options(admin).allow_unregistered().run();
      po::store(parsed, vm);
      cmd.kind = Command::admin;
      cmd.admin_args = po::collect_unrecognized(parsed.options, po::include_positional);
    } else {
      po::store(po::command_line_parser(args).options(desc).run(), vm);
    }
    po::notify(vm);
    if (!config.empty()) {
      std::ifstream in(config);
      if (!in) throw std::runtime_error("cannot read the config file " + config);
      po::store(po::parse_config_file(in, desc, /*allow_unregistered=*/is_admin), vm);
      po::notify(vm);
    }
  } catch (const po::error& e) {
    throw std::runtime_error(e.what());
  }

  if (vm.count("help")) {
    std::ostringstream text;
    text << "Usage: talvona-server [options]\n"
            "       talvona-server threads | thread DEVICE | reply DEVICE TEXT |\n"
            "                      release VERSION --zip URL --dmg URL --notes TEXT [--linux URL] [--sha256 "
            "HEX]"
            "   [--data DIR | --database URL]\n\n"
         << desc;
    cmd.kind = Command::help;
    cmd.help_text = text.str();
    return cmd;
  }
  if (vm.count("version")) {
    cmd.kind = Command::version;
    return cmd;
  }

  o.data = vm.count("data") ? std::filesystem::path(vm["data"].as<std::string>()) : default_data_dir();
  // The URL may hold a password: it may stay out of the command line too.
  if (o.database.empty()) o.database = env("TALVONA_SERVER_DATABASE");
  if (!o.database.empty() && !is_postgres_url(o.database))
    throw std::runtime_error(
        "--database takes a postgresql:// or postgres:// URL (default: SQLite in the data folder)");
  if (is_admin) return cmd;
  // Processes sharing a port must share their data too; a SQLite file serves one process.
  if (o.reuse_port && o.database.empty())
    throw std::runtime_error("--reuse-port needs a shared database (--database postgresql://...)");

  parse_listen(listen, o);
  if (vm.count("port-file")) o.port_file = vm["port-file"].as<std::string>();
  if (vm.count("dmg-file")) o.dmg_file = vm["dmg-file"].as<std::string>();
  if (vm.count("tls-cert")) o.tls_cert = vm["tls-cert"].as<std::string>();
  if (vm.count("tls-key")) o.tls_key = vm["tls-key"].as<std::string>();
  if (o.tls_cert.empty() != o.tls_key.empty())
    throw std::runtime_error("--tls-cert and --tls-key go together");

  // Keys may stay out of the command line (where other users of the machine can read them).
  if (o.engine_key.empty()) o.engine_key = env("TALVONA_SERVER_ENGINE_KEY");
  if (o.clean_key.empty()) o.clean_key = env("TALVONA_SERVER_CLEAN_KEY");
  if (o.elevenlabs_key.empty()) o.elevenlabs_key = env("TALVONA_SERVER_ELEVENLABS_KEY");
  if (o.tts_secret.empty()) o.tts_secret = env("TALVONA_SERVER_TTS_SECRET");
  if (o.clean_key.empty() && o.clean == o.engine) o.clean_key = o.engine_key;
  if (o.elevenlabs_key.empty() && o.engine == "elevenlabs") o.elevenlabs_key = o.engine_key;

  const std::vector<std::string> engines = {"offline", "openai", "elevenlabs", "gemini"};
  const std::vector<std::string> cleaners = {"offline", "openai", "gemini", "none"};
  if (std::find(engines.begin(), engines.end(), o.engine) == engines.end())
    throw std::runtime_error("--engine must be offline, openai, elevenlabs or gemini");
  if (std::find(cleaners.begin(), cleaners.end(), o.clean) == cleaners.end())
    throw std::runtime_error("--clean must be offline, openai, gemini or none");
  if (o.engine != "offline" && o.engine_key.empty())
    throw std::runtime_error("--engine " + o.engine +
                             " needs a key (--engine-key or TALVONA_SERVER_ENGINE_KEY)");
  if (o.clean != "offline" && o.clean != "none" && o.clean_key.empty())
    throw std::runtime_error("--clean " + o.clean + " needs a key (--clean-key or TALVONA_SERVER_CLEAN_KEY)");
  if (o.max_connections == 0) throw std::runtime_error("--max-connections must be at least 1");
  return cmd;
}

}  // namespace backend
