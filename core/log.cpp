#include "core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace dictate_rt {
namespace {

constexpr std::size_t kMaxLogBytes = 1'000'000;
constexpr std::size_t kKeptFiles = 2;

// The level as the log has always written it: "INFO", "WARNING".
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = msg.level >= spdlog::level::warn ? "WARNING" : "INFO";
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

// Never destroyed: detached threads may log while the process exits.
struct LogState {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;  // guarded by mu
  bool setup_done = false;
  bool capturing = false;
  std::vector<std::string> captured;
};
LogState& L() {
  static auto* l = new LogState;
  return *l;
}

std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard g(L().mu);
  return L().logger;
}

void write(spdlog::level::level_enum lvl, std::string_view msg) {
  {
    std::lock_guard g(L().mu);
    if (L().capturing)
      L().captured.push_back(std::string(lvl >= spdlog::level::warn ? "WARNING " : "INFO ") += msg);
  }
  if (auto l = logger()) {
    try {
      l->log(lvl, "{}", msg);
    } catch (...) {
      // A log that cannot be written must not disturb the program.
    }
  }
}

}  // namespace

std::filesystem::path default_log_path() {
  const char* home = std::getenv("HOME");
  std::filesystem::path h = home && *home ? home : ".";
#ifdef __APPLE__
  return h / "Library" / "Logs" / "Talvona.log";
#else
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base = state && *state ? std::filesystem::path(state) : h / ".local" / "state";
  return base / "talvona" / "Talvona.log";
#endif
}

void log_setup(const std::filesystem::path& file) {
  std::shared_ptr<spdlog::logger> l;
  try {
    std::filesystem::create_directories(file.parent_path());
    auto sink =
        std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kMaxLogBytes, kKeptFiles);
    l = std::make_shared<spdlog::logger>("talvona", std::move(sink));
    auto fmt = std::make_unique<spdlog::pattern_formatter>();
    fmt->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
    l->set_formatter(std::move(fmt));
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
  } catch (...) {
    l.reset();  // the program runs without a log
  }
  std::lock_guard g(L().mu);
  L().logger = std::move(l);
  L().setup_done = true;
}

void log_setup() {
  {
    std::lock_guard g(L().mu);
    if (L().setup_done) return;
  }
  log_setup(default_log_path());
}

void log_info(std::string_view msg) {
  write(spdlog::level::info, msg);
}
void log_warning(std::string_view msg) {
  write(spdlog::level::warn, msg);
}

void console(std::string_view text) {
  static auto* mu = new std::mutex;
  std::lock_guard g(*mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void log_capture_start() {
  std::lock_guard g(L().mu);
  L().capturing = true;
  L().captured.clear();
}

std::vector<std::string> log_captured() {
  std::lock_guard g(L().mu);
  return L().captured;
}

}  // namespace dictate_rt
