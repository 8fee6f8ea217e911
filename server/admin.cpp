#include "server/admin.h"

#include <boost/program_options.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>

namespace backend {

namespace {

namespace po = boost::program_options;

// One UTF-8 sequence at `s[i]`: its code point and length, or nothing when malformed (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF).
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return std::pair{char32_t(b), std::size_t(1)};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b & 0xe0) == 0xc0) {
    len = 2, cp = b & 0x1f, min = 0x80;
  } else if ((b & 0xf0) == 0xe0) {
    len = 3, cp = b & 0x0f, min = 0x800;
  } else if ((b & 0xf8) == 0xf0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  return std::pair{cp, len};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = decode_utf8(s, i);
    if (!d) return false;
    i += d->second;
  }
  return true;
}

bool shown_escaped(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0x2028 || cp == 0x2029;
}

std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

// Local time as ISO 8601 with its offset, e.g. "2026-12-15T11:34:04+01:00".
std::string local_iso(std::int64_t t) {
  auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return std::to_string(t);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 60,
                std::labs(off) % 60);
  return std::string(buf) + zone;
}

// An absolute http(s) URL of printable ASCII: the program hands it to the browser and the
// downloader as it is.
bool is_web_url(const std::string& url) {
  static const std::regex form(R"(https?://[A-Za-z0-9\[][!-~]*)");
  return std::regex_match(url, form);
}

int usage(std::ostream& err, const std::string& problem) {
  if (!problem.empty()) err << problem << "\n";
  err << admin_usage();
  return 2;
}

int cmd_threads(const std::vector<std::string>& args, Storage& storage, std::ostream& out,
                std::ostream& err) {
  if (args.size() != 1) return usage(err, "threads takes no arguments");
  auto list = storage.threads();
  if (list.empty()) out << "no threads\n";
  for (const auto& t : list) {
    out << terminal_safe(t.device) << "  unanswered " << t.unread_user << "  messages " << t.messages
        << "  newest " << (t.last_time ? local_iso(t.last_time) : "-") << "  last seen "
        << (t.last_seen ? local_iso(t.last_seen) : "never") << "\n";
  }
  return 0;
}

int cmd_thread(const std::vector<std::string>& args, Storage& storage, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) return usage(err, "thread takes one DEVICE");
  const auto& device = args[1];
  if (!storage.has_device(device)) {
    err << "thread: no device " << terminal_safe(device) << " is known\n";
    return 1;
  }
  // Read without marking: the operator looking must not change what the user sees as unread.
  auto messages = storage.thread(device, false);
  if (messages.empty()) out << "no messages\n";
  for (const auto& m : messages) {
    out << local_iso(m.time) << "  " << terminal_safe(m.sender) << "  " << terminal_safe(m.body) << "\n";
  }
  return 0;
}

int cmd_reply(const std::vector<std::string>& args, Storage& storage, std::ostream& out, std::ostream& err) {
  if (args.size() < 3) return usage(err, "reply takes a DEVICE and a TEXT");
  const auto& device = args[1];
  if (!is_device_id(device)) {
    err << "reply: DEVICE must be 32 lower-case hexadecimal digits, not " << terminal_safe(device) << "\n";
    return 1;
  }
  if (!storage.has_device(device)) {
    err << "reply: no device " << device << " is known (no status call, no thread)\n";
    return 1;
  }
  // Words left unquoted by the shell still make one reply.
  std::string joined = args[2];
  for (std::size_t i = 3; i < args.size(); ++i) joined += " " + args[i];
  std::string text = trim(joined);
  if (text.empty()) {
    err << "reply: the reply is empty\n";
    return 1;
  }
  // The thread goes out as JSON, which cannot carry malformed UTF-8.
  if (!valid_utf8(text)) {
    err << "reply: the text is not valid UTF-8\n";
    return 1;
  }
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  storage.append_message(device, "admin", text, now.count());
  out << "reply added to the thread of " << device << "\n";
  return 0;
}

int cmd_release(const std::vector<std::string>& args, Storage& storage, std::ostream& out,
                std::ostream& err) {
  Release r;
  po::options_description opts("release options");
  opts.add_options()("zip", po::value(&r.zip)->required(), "archive URL")(
      "dmg", po::value(&r.dmg)->required(), "disk image URL")("notes", po::value(&r.notes)->required(),
                                                              "release notes")(
      "linux", po::value(&r.linux_url), "Linux package URL")("sha256", po::value(&r.sha256),
                                                             "SHA-256 of the archive, hex")(
      "version", po::value(&r.version)->required(), "dotted numbers");
  po::positional_options_description positional;
  positional.add("version", 1);
  try {
    po::variables_map vm;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    po::store(po::command_line_parser(rest).options(opts).positional(positional).run(), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    return usage(err, std::string("release: ") + e.what());
  }
  static const std::regex dotted(R"([0-9]+(\.[0-9]+)*)");
  static const std::regex hex64("[0-9A-Fa-f]{64}");
  if (!std::regex_match(r.version, dotted))
    return usage(err, "release: VERSION must be dotted numbers, like 1.0.6");
  for (const auto& [name, url] : {std::pair{"--zip", &r.zip}, {"--dmg", &r.dmg}, {"--linux", &r.linux_url}}) {
    if ((name != std::string_view("--linux") || !url->empty()) && !is_web_url(*url))
      return usage(err, std::string("release: ") + name + " must be an http:// or https:// URL");
  }
  if (!r.sha256.empty() && !std::regex_match(r.sha256, hex64))
    return usage(err, "release: --sha256 must be 64 hexadecimal digits");
  for (auto& c : r.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!valid_utf8(r.notes)) return usage(err, "release: --notes is not valid UTF-8");
  storage.set_release(r);
  out << "release " << r.version << " is offered from now on\n";
  return 0;
}

}  // namespace

std::string admin_usage() {
  return "usage:\n"
         "  threads                   every device with a thread, unanswered ones first\n"
         "  thread DEVICE             the device's messages, oldest first\n"
         "  reply DEVICE TEXT         append a makers' reply to the device's thread\n"
         "  release VERSION --zip URL --dmg URL --notes TEXT [--linux URL] [--sha256 HEX]\n"
         "                            what the version call offers from now on\n";
}

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[12];
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_utf8(text, i);
    if (!d) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    auto [cp, len] = *d;
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (shown_escaped(cp)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

int run_admin(const std::vector<std::string>& args, Storage& storage, std::ostream& out, std::ostream& err) {
  if (args.empty()) return usage(err, "");
  const auto& cmd = args[0];
  if (cmd == "threads") return cmd_threads(args, storage, out, err);
  if (cmd == "thread") return cmd_thread(args, storage, out, err);
  if (cmd == "reply") return cmd_reply(args, storage, out, err);
  if (cmd == "release") return cmd_release(args, storage, out, err);
  return usage(err, "unknown command: " + terminal_safe(cmd));
}

}  // namespace backend
