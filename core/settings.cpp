#include "core/settings.h"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "platform/atomic_file.h"

namespace dictate_rt {

LiveText LANGUAGE_CODE{"en"};
std::atomic<platform::Key> PTT_KEY{platform::Key::alt_r};
std::atomic<platform::Key> READ_KEY{platform::Key::cmd_r};
std::atomic<double> HOLD_THRESHOLD{0.4};
std::atomic<bool> RESTORE_CLIPBOARD{true};
LiveList KEYTERMS;
LiveText TTS_URL;
std::atomic<double> BATCH_OVER_SECS{12.0};
std::atomic<bool> CLEAN_ON{false};
LiveText PROVIDER{"managed"};
LiveText USER_KEY;
LiveText TTS_VOICE;
std::atomic<bool> AUTO_ENTER{false};
std::atomic<bool> AUTO_READ{false};
std::atomic<bool> AUTO_READ_DESKTOP{false};
std::atomic<bool> LOG_CONTENT{false};
LiveText TOKEN_URL;
LiveText APP_SECRET;
LiveText ELEVENLABS_API_KEY;

namespace {

std::mutex g_mu;
std::filesystem::path g_config_path;  // empty: the default
Config g_cfg;

constexpr const char* kBlank = " \t\n\r\f\v";

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kBlank);
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Strict UTF-8 check (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    int n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Lines split at "\r\n", "\n" or "\r", as a text file's lines are read; no final empty line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(cur));
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

// The whole file, or nothing when it does not exist. Throws when it exists but cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "cannot read " + p.string());
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot read " + p.string());
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

double parse_seconds(const std::string& v, double fallback) {
  std::string t = trim(v);
  if (t.empty()) return fallback;
  errno = 0;
  char* end = nullptr;
  // "0.4" must read as 0.4 under a German locale too: strtod alone would stop at the point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  double d = strtod_l(t.c_str(), &end, c_locale);
  if (end != t.c_str() + t.size() || errno == ERANGE) return fallback;
  return d;
}

platform::Key key_by_name(const std::string& name, platform::Key fallback) {
  for (const auto& [n, k] : KEYMAP())
    if (n == name) return k;
  return fallback;
}

std::string get(const Config& cfg, const std::string& key, const std::string& fallback = {}) {
  auto it = cfg.find(key);
  return it == cfg.end() ? fallback : it->second;
}

void derive(const Config& cfg) {
  ELEVENLABS_API_KEY.set(unquote(get(cfg, "ELEVENLABS_API_KEY")));
  TOKEN_URL.set(unquote(get(cfg, "TOKEN_URL")));
  APP_SECRET.set(unquote(get(cfg, "APP_SECRET")));
  LANGUAGE_CODE.set(trim(get(cfg, "LANGUAGE_CODE")));
  PTT_KEY = key_by_name(get(cfg, "PTT_KEY"), platform::Key::alt_r);
  HOLD_THRESHOLD = parse_seconds(get(cfg, "HOLD_THRESHOLD"), 0.4);
  RESTORE_CLIPBOARD = get(cfg, "RESTORE_CLIPBOARD") == "1";
  std::vector<std::string> terms;
  std::string raw = get(cfg, "KEYTERMS");
  std::size_t start = 0;
  while (start <= raw.size()) {
    auto comma = raw.find(',', start);
    std::string piece =
        trim(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) terms.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  KEYTERMS.set(std::move(terms));
  READ_KEY = key_by_name(get(cfg, "READ_KEY"), platform::Key::cmd_r);
  TTS_URL.set(unquote(get(cfg, "TTS_URL")));
  BATCH_OVER_SECS = parse_seconds(get(cfg, "BATCH_OVER_SECS"), 12.0);
  CLEAN_ON = trim(get(cfg, "CLEAN")) == "1";
  PROVIDER.set(lower(unquote(get(cfg, "PROVIDER"))));
  USER_KEY.set(unquote(get(cfg, "USER_KEY")));
  TTS_VOICE.set(trim(get(cfg, "TTS_VOICE")));
  AUTO_ENTER = trim(get(cfg, "AUTO_ENTER")) == "1";
  AUTO_READ = trim(get(cfg, "AUTO_READ")) == "1";
  AUTO_READ_DESKTOP = trim(get(cfg, "AUTO_READ_DESKTOP")) == "1";
  LOG_CONTENT = trim(get(cfg, "LOG_CONTENT", "0")) == "1";
}

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

}  // namespace

std::filesystem::path CONFIG_PATH() {
  std::lock_guard g(g_mu);
  if (!g_config_path.empty()) return g_config_path;
  return home_dir() / ".talvona" / "config";
}

void set_config_path(std::filesystem::path p) {
  std::lock_guard g(g_mu);
  g_config_path = std::move(p);
}

const std::vector<std::pair<std::string, std::string>>& DEFAULTS() {
  static const std::vector<std::pair<std::string, std::string>> d = {
      {"ELEVENLABS_API_KEY", ""},
      {"TOKEN_URL", ""},
      {"APP_SECRET", ""},
      {"LANGUAGE_CODE", "en"},
      {"PTT_KEY", "alt_r"},
      {"HOLD_THRESHOLD", "0.4"},
      {"RESTORE_CLIPBOARD", "1"},
      {"KEYTERMS", ""},
      {"READ_KEY", "cmd_r"},
      {"TTS_URL", ""},
      {"STT_URL", ""},
      {"BATCH_OVER_SECS", "12"},
      {"CLEAN_URL", ""},
      {"CLEAN", "0"},
      {"PROVIDER", "managed"},
      {"USER_KEY", ""},
      {"TTS_VOICE", ""},
      {"AUTO_ENTER", "0"},
      {"AUTO_READ", "0"},
      {"AUTO_READ_DESKTOP", "0"},
  };
  return d;
}

const std::vector<std::pair<std::string, platform::Key>>& KEYMAP() {
  using platform::Key;
  static const std::vector<std::pair<std::string, Key>> m = {
      {"alt_r", Key::alt_r},   {"alt_l", Key::alt_l},   {"cmd_r", Key::cmd_r},     {"cmd_l", Key::cmd_l},
      {"ctrl_r", Key::ctrl_r}, {"ctrl_l", Key::ctrl_l}, {"shift_r", Key::shift_r}, {"f7", Key::f7},
      {"f8", Key::f8},         {"f9", Key::f9},         {"f10", Key::f10},
  };
  return m;
}

Config CFG() {
  std::lock_guard g(g_mu);
  return g_cfg;
}

std::string unquote(std::string_view v) {
  std::string s = trim(v);
  auto strip_char = [](std::string& t, char q) {
    auto b = t.find_first_not_of(q);
    if (b == std::string::npos) {
      t.clear();
      return;
    }
    auto e = t.find_last_not_of(q);
    t = t.substr(b, e - b + 1);
  };
  strip_char(s, '"');
  strip_char(s, '\'');
  return s;
}

namespace {
// The file a settings path finally names. Dotfile managers keep the settings file as a symbolic
// link into their own folder: the link stays, and the file it points at (existing or not) is the
// one replaced.
std::filesystem::path link_target(std::filesystem::path path) {
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(path); ++hops) {
    std::filesystem::path to = std::filesystem::read_symlink(path);
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return path;
}
}  // namespace

Config load_config() {
  Config cfg;
  for (const auto& [k, v] : DEFAULTS()) cfg[k] = v;
  const auto path = CONFIG_PATH();
  std::optional<std::string> text;
  // A write that a crash interrupted leaves its temporary file behind: tidy it before reading.
  try {
    platform::remove_stale_temporaries(link_target(path));
  } catch (const std::exception&) {
    // an unreadable link: the read below reports it
  }
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    log_warning(std::string("config unreadable, using defaults: ") + e.what());
  }
  if (text) {
    bool bad_bytes = false;
    for (const auto& raw : split_lines(*text)) {
      if (!valid_utf8(raw)) {
        bad_bytes = true;  // the line's key keeps its default
        continue;
      }
      std::string line = trim(raw);
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      cfg[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    if (bad_bytes) log_warning("config: lines that are not UTF-8 were skipped");
  }
  if (cfg["ELEVENLABS_API_KEY"].empty()) {
    const char* env = std::getenv("ELEVENLABS_API_KEY");
    cfg["ELEVENLABS_API_KEY"] = env ? env : "";
  }
  derive(cfg);
  std::lock_guard g(g_mu);
  g_cfg = cfg;
  return cfg;
}

void _persist_config(const std::string& key, const std::string& value) {
  const auto path = link_target(CONFIG_PATH());
  // A file that exists but cannot be read is never replaced: that would lose every other entry.
  std::optional<std::string> text = read_file(path);
  std::vector<std::string> lines = text ? split_lines(*text) : std::vector<std::string>{};
  bool matched = false;
  for (auto& raw : lines) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (trim(line.substr(0, eq)) == key) {
      raw = key + "=" + value;
      matched = true;
    }
  }
  if (!matched) lines.push_back(key + "=" + value);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  std::filesystem::create_directories(path.parent_path());
  platform::replace_file(path, out);
  std::lock_guard g(g_mu);
  g_cfg[key] = value;
}

bool USE_TOKEN() {
  return !TOKEN_URL.get().empty() && !APP_SECRET.get().empty();
}

bool _is_byo() {
  std::string p = PROVIDER.get();
  bool known = false;
  for (const char* b : BYO_PROVIDERS) known = known || p == b;
  return known && !USER_KEY.get().empty();
}

std::string mode_str() {
  if (_is_byo()) {
    std::string p = PROVIDER.get();
    std::string label = p == "openai"       ? "OpenAI"
                        : p == "gemini"     ? "Google Gemini"
                        : p == "elevenlabs" ? "ElevenLabs"
                                            : "Talvona Pass";
    return label + " (eigener Key)";
  }
  return USE_TOKEN() ? "Token-Dienst" : "direkter Key";
}

namespace {
void persist_quietly(const std::string& key, const std::string& value) {
  try {
    _persist_config(key, value);
  } catch (...) {
    // The live value has changed; the file keeps the old one until the next successful write.
  }
}
}  // namespace

void set_language(const std::string& code) {
  LANGUAGE_CODE.set(code);
  persist_quietly("LANGUAGE_CODE", code);
}
void set_clean(bool on) {
  CLEAN_ON = on;
  persist_quietly("CLEAN", on ? "1" : "0");
}
void set_auto_enter(bool on) {
  AUTO_ENTER = on;
  persist_quietly("AUTO_ENTER", on ? "1" : "0");
}
void set_provider(const std::string& name) {
  std::string v = lower(trim(name));
  PROVIDER.set(v);
  persist_quietly("PROVIDER", v);
}
void set_user_key(const std::string& key) {
  std::string v = trim(key);
  USER_KEY.set(v);
  persist_quietly("USER_KEY", v);
}
void set_auto_read(bool on) {
  AUTO_READ = on;
  persist_quietly("AUTO_READ", on ? "1" : "0");
}
void set_auto_read_desktop(bool on) {
  AUTO_READ_DESKTOP = on;
  persist_quietly("AUTO_READ_DESKTOP", on ? "1" : "0");
}

}  // namespace dictate_rt
