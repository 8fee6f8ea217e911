// The settings file and the live settings read by the rest of the program.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keys.h"

namespace dictate_rt {

// A text setting that one thread may replace while others read it: readers get a whole copy.
class LiveText {
 public:
  explicit LiveText(std::string v = {}) : v_(std::move(v)) {}
  std::string get() const {
    std::lock_guard g(m_);
    return v_;
  }
  void set(std::string v) {
    std::lock_guard g(m_);
    v_ = std::move(v);
  }
  operator std::string() const { return get(); }

 private:
  mutable std::mutex m_;
  std::string v_;
};

// A list setting, replaced whole.
class LiveList {
 public:
  std::vector<std::string> get() const {
    std::lock_guard g(m_);
    return v_;
  }
  void set(std::vector<std::string> v) {
    std::lock_guard g(m_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> v_;
};

using Config = std::map<std::string, std::string>;

// "~/.talvona/config" with the home folder expanded.
std::filesystem::path CONFIG_PATH();
// Tests: points the settings at another file (an empty path restores the default).
void set_config_path(std::filesystem::path p);

// The defaults, in their order.
const std::vector<std::pair<std::string, std::string>>& DEFAULTS();
// Key names for PTT_KEY and READ_KEY.
const std::vector<std::pair<std::string, platform::Key>>& KEYMAP();
inline constexpr const char* BYO_PROVIDERS[] = {"openai", "gemini", "elevenlabs", "talvona"};

// The settings table as last read (copy).
Config CFG();

// Live settings.
extern LiveText LANGUAGE_CODE;
extern std::atomic<platform::Key> PTT_KEY;
extern std::atomic<platform::Key> READ_KEY;
extern std::atomic<double> HOLD_THRESHOLD;
extern std::atomic<bool> RESTORE_CLIPBOARD;
extern LiveList KEYTERMS;
extern LiveText TTS_URL;
extern std::atomic<double> BATCH_OVER_SECS;
extern std::atomic<bool> CLEAN_ON;
extern LiveText PROVIDER;
extern LiveText USER_KEY;
extern LiveText TTS_VOICE;
extern std::atomic<bool> AUTO_ENTER;
extern std::atomic<bool> AUTO_READ;
extern std::atomic<bool> AUTO_READ_DESKTOP;
extern std::atomic<bool> LOG_CONTENT;
extern LiveText TOKEN_URL;
extern LiveText APP_SECRET;
extern LiveText ELEVENLABS_API_KEY;

// Leading and trailing blanks, then double quotes, then single quotes removed.
std::string unquote(std::string_view v);

// Reads the settings file over the defaults and derives the live settings. Returns the table.
Config load_config();
// Writes one entry back to the file, replacing it atomically. Throws std::runtime_error (or
// std::system_error) when the file cannot be read or written; the file is then left as it was.
void _persist_config(const std::string& key, const std::string& value);

bool USE_TOKEN();
bool _is_byo();
std::string mode_str();

void set_language(const std::string& code);
void set_clean(bool on);
void set_auto_enter(bool on);
void set_provider(const std::string& name);
void set_user_key(const std::string& key);
void set_auto_read(bool on);
void set_auto_read_desktop(bool on);

}  // namespace dictate_rt
