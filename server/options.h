// The server's settings: command line, an optional config file, keys also from the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "server/storage.h"

namespace backend {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;        // 0: any free port (see port_file)
  std::filesystem::path data;       // default: $XDG_DATA_HOME/talvona-server
  std::filesystem::path port_file;  // written with the bound port once the server listens
  std::string log;                  // "": <data>/talvona-server.log, "-": standard output
  std::string database;             // "": SQLite in <data>; postgresql://...: a shared database
  bool reuse_port = false;          // SO_REUSEPORT: several processes serve the port

  std::string engine = "offline";  // offline | openai | elevenlabs | gemini
  std::string engine_key;          // the provider key for the engine
  std::string clean = "offline";   // offline | openai | gemini | none
  std::string clean_key;           // defaults to engine_key
  std::string elevenlabs_key;      // realtime tokens; defaults to engine_key with engine elevenlabs
  std::string tts_secret;          // non-empty: the speech call wants it in X-Morva-Secret

  Release release;  // --latest-version, --zip-url, --dmg-url, --notes, --linux-url, --sha256
  std::filesystem::path dmg_file;

  std::filesystem::path tls_cert, tls_key;
  unsigned threads = 0;   // network threads; 0: one per core
  unsigned decoders = 0;  // warm offline decoders; 0: one per core
  unsigned max_connections = 256;
  double quota_minutes_per_hour = 240;  // transcribed audio per device and hour
  unsigned header_timeout_secs = 10;
  unsigned body_timeout_secs = 60;
  unsigned realtime_sessions = 0;    // live transcriptions at once; 0: one per decoder
  unsigned realtime_idle_secs = 30;  // a live transcription without a message for this long is closed
};

// What the command line asks for.
struct Command {
  enum Kind { serve, admin, help, version } kind = serve;
  Options options;
  std::vector<std::string> admin_args;  // the admin command and its own arguments
  std::string help_text;
};

// Parses the command line (and the config file it names). Throws std::runtime_error with a message
// fit for the user on bad options.
Command parse_command_line(int argc, const char* const argv[]);

// The default data folder: $XDG_DATA_HOME/talvona-server, else ~/.local/share/talvona-server.
std::filesystem::path default_data_dir();

}  // namespace backend
