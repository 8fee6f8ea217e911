// Kept recordings: files in one private folder, written and removed by the worker's pool threads
// and listed by the menu.
#include "core/recordings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/worker.h"
#include "providers/providers.h"

namespace dictate_rt {
namespace {

constexpr std::size_t kHeader = 44;  // the WAV payload's header
constexpr const char* kSuffix = ".wav";

std::mutex& dir_mu() {
  static auto* m = new std::mutex;  // never destroyed: pool threads may use it at exit
  return *m;
}
std::filesystem::path& dir_override() {
  static auto* p = new std::filesystem::path;
  return *p;
}
std::atomic<std::uint64_t> g_generation{0};

std::filesystem::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// "2025-03-14_09-26-53": the local date and time, as a file name sorts.
std::string local_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm) == 0) return "recording";
  return buf;
}

// The folder, made when missing, private to the user.
void make_private_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
  if (::chmod(dir.c_str(), 0700) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot protect " + dir.string());
}

// Creates a new file of its own under a unique name: "<stamp>.wav", then "<stamp>_002.wav" and on,
// which sort after it.
int create_unique(const std::filesystem::path& dir, std::filesystem::path& path) {
  const std::string stamp = local_stamp();
  for (int n = 1; n < 1000; ++n) {
    char suffix[8] = "";
    if (n > 1) std::snprintf(suffix, sizeof suffix, "_%03d", n);
    path = dir / (stamp + suffix + kSuffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free name for " + stamp);
}

void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    off += static_cast<std::size_t>(n);
  }
}

// Drops the oldest recordings beyond the limits; the newest always counts first.
void enforce_limits() {
  std::size_t count = 0;
  std::uintmax_t bytes = 0;
  for (const auto& r : kept_recordings()) {
    ++count;
    bytes += r.bytes;
    if (count <= KEPT_MAX_FILES && bytes <= KEPT_MAX_BYTES) continue;
    log_info("kept recording dropped (limit): " + r.path.filename().string());
    drop_recording(r.path);
  }
}

}  // namespace

std::filesystem::path recordings_dir() {
  std::lock_guard g(dir_mu());
  if (!dir_override().empty()) return dir_override();
  return home() / ".talvona" / "recordings";
}

void set_recordings_dir(std::filesystem::path dir) {
  std::lock_guard g(dir_mu());
  dir_override() = std::move(dir);
  ++g_generation;
}

std::vector<KeptRecording> kept_recordings() {
  struct Found {
    KeptRecording rec;
    std::filesystem::file_time_type mtime;
  };
  std::vector<Found> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(recordings_dir(), ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code e2;
    if (!entry.is_regular_file(e2) || entry.path().extension() != kSuffix) continue;
    Found f;
    f.rec.path = entry.path();
    f.rec.bytes = entry.file_size(e2);
    if (e2) continue;
    f.mtime = entry.last_write_time(e2);
    if (e2) continue;
    f.rec.secs =
        f.rec.bytes > kHeader ? static_cast<double>(f.rec.bytes - kHeader) / (SAMPLE_RATE * 2.0) : 0.0;
    found.push_back(std::move(f));
  }
  // Newest first: the later write, then the later name (names of one second sort in their order).
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.rec.path.filename().string() > b.rec.path.filename().string();
  });
  std::vector<KeptRecording> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.rec));
  return out;
}

std::filesystem::path keep_recording(std::string_view pcm) {
  std::filesystem::path path;
  int fd = -1;
  try {
    const std::filesystem::path dir = recordings_dir();
    make_private_dir(dir);
    fd = create_unique(dir, path);
    if (::fchmod(fd, 0600) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
    write_all(fd, providers::_wav_from_pcm(pcm));
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw std::system_error(errno, std::generic_category(), "close");
  } catch (const std::exception& e) {
    // A full disk or a folder that cannot be written never holds up the dictation.
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    log_warning(std::string("recording not kept: ") + e.what());
    return {};
  } catch (...) {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
    log_warning("recording not kept");
    return {};
  }
  ++g_generation;
  try {
    enforce_limits();
  } catch (...) {
  }
  return path;
}

void drop_recording(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  ++g_generation;
  if (ec) log_warning("recording not removed: " + path.filename().string() + ": " + ec.message());
}

std::optional<std::string> read_recording(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  if (data.size() < kHeader || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0 ||
      data.compare(12, 4, "fmt ") != 0 || data.compare(36, 4, "data") != 0 || u32(24) != SAMPLE_RATE)
    return std::string();
  const std::size_t n = std::min<std::size_t>(u32(40), data.size() - kHeader);
  return data.substr(kHeader, n);
}

std::uint64_t recordings_generation() {
  return g_generation.load();
}

std::string minutes_seconds(double secs) {
  const long long total = secs > 0 ? std::llround(secs) : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  return buf;
}

}  // namespace dictate_rt
