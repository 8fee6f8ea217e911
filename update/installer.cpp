// The in-place installer: download, unpack, assess, then a detached script swaps the bundles once
// this program has quit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/error.h"
#include "platform/process.h"
#include "service/digest.h"
#include "service/hex.h"
#include "service/http.h"
#include "update/updater.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace updater {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{180000};
constexpr std::chrono::milliseconds UNPACK_TIMEOUT{180000};
constexpr std::chrono::milliseconds ASSESS_TIMEOUT{30000};

#ifdef __APPLE__
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string lower_trimmed(std::string s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The per-attempt folder, private to the user (mkdtemp makes it 0700).
fs::path make_temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "talvona_upd_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw Failed("no temporary folder");
  return tmpl;
}

// Runs the steps after the guards; false (after opening the fallback) when the archive holds no
// bundle at its top or Gatekeeper rejects it; throws on any other failure.
bool install(const std::string& bundle, const std::string& zip_url, const Install& how, const fs::path& tmp) {
  // The body goes to disk as curl hands it over (at most CURL_MAX_WRITE_SIZE, 16 KiB, a piece).
  const fs::path zip = tmp / "Talvona.zip";
  device::Request req;
  req.url = zip_url;
  req.timeout = DOWNLOAD_TIMEOUT;
  req.follow_redirects = true;
  auto res = device::http_download(req, zip, [&how](std::uint64_t got, std::uint64_t total) {
    if (how.progress) how.progress(got, total);
    return true;
  });
  if (res.status >= 400) throw Failed("download refused");
  if (!how.sha256.empty() && fs::exists(zip) && _sha256_file(zip) != lower_trimmed(how.sha256)) {
    fs::remove(zip);
    throw Failed("archive digest differs");
  }

  auto unpacked =
      platform::run({"ditto", "-x", "-k", zip.string(), tmp.string()}, {.timeout = UNPACK_TIMEOUT});
  if (unpacked.timed_out || unpacked.exit_code != 0) throw Failed("unpacking failed");

  // The first bundle as the folder lists it; one inside a subfolder does not count.
  std::string fresh;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    if (ends_with(entry.path().filename().string(), ".app")) {
      fresh = (tmp / entry.path().filename()).string();
      break;
    }
  }
  if (fresh.empty()) return false;

  auto assessed = platform::run({"spctl", "-a", "-t", "exec", fresh}, {.timeout = ASSESS_TIMEOUT});
  if (assessed.timed_out) throw Failed("assessment timed out");
  if (assessed.exit_code != 0) return false;

  const fs::path script = tmp / "swap.sh";
  {
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    out << _swap_script(bundle, fresh, tmp.string(), ::getpid());
    out.close();
    if (!out) throw Failed("cannot write the script");
  }
  if (::chmod(script.c_str(), 0755) != 0) throw Failed("cannot make the script executable");
  if (!platform::spawn_detached({"/bin/bash", script.string()}, true))
    throw Failed("cannot start the script");
  return true;
}

}  // namespace

std::string bundle_path() {
#ifdef __APPLE__
  try {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string exe(size, '\0');
    if (_NSGetExecutablePath(exe.data(), &size) != 0) return {};
    char real[PATH_MAX];
    if (!::realpath(exe.c_str(), real)) return {};
    std::string path = real;
    auto at = path.find(".app/");
    if (at == std::string::npos) return {};
    return path.substr(0, at + 4);
  } catch (...) {
    return {};
  }
#else
  // Not a bundle: an update here always opens the download.
  return {};
#endif
}

std::string _q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void _open_fallback(const std::string& url) {
  try {
    platform::spawn_detached({OPENER, url.empty() ? FALLBACK_DMG() : url});
  } catch (...) {
  }
}

std::string _swap_script(const std::string& app, const std::string& fresh, const std::string& tmp,
                         pid_t pid) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "APP=" + _q(app) + "\n";
  s += "NEW=" + _q(fresh) + "\n";
  s += "TMP=" + _q(tmp) + "\n";
  s +=
      "for i in $(seq 1 100); do kill -0 " + std::to_string(pid) + " 2>/dev/null || break; sleep 0.2; done\n";
  s += "rm -rf \"$APP.old\"\n";
  // if/else rather than && and ||: a failing rm of the backup must not undo a good copy.
  s += "if mv \"$APP\" \"$APP.old\"; then if ditto \"$NEW\" \"$APP\"; then rm -rf \"$APP.old\"; "
       "else rm -rf \"$APP\"; mv \"$APP.old\" \"$APP\"; fi; fi\n";
  s += "xattr -dr com.apple.quarantine \"$APP\" 2>/dev/null\n";
  s += "open \"$APP\"\n";
  s += "rm -rf \"$TMP\"\n";
  return s;
}

std::string _sha256_file(const fs::path& file) {
  std::array<unsigned char, 32> md;
  try {
    md = device::sha256_file(file);
  } catch (const platform::Error& e) {
    throw Failed(e.kind() == "OSError" ? "cannot read the archive" : e.what());
  }
  return device::to_hex(md.data(), md.size());
}

bool _apply_update(const std::string& bundle, const std::string& zip_url, const Install& how) {
  if (bundle.empty() || !ends_with(bundle, ".app") || zip_url.empty()) {
    _open_fallback(how.fallback);
    return false;
  }
  // A folder the user may not write to (an administrator's, a mounted disk image) cannot take the
  // new bundle: nothing is downloaded.
  if (::access(fs::path(bundle).parent_path().c_str(), W_OK) != 0) {
    _open_fallback(how.fallback);
    return false;
  }
  fs::path tmp;
  try {
    tmp = make_temp_folder();
    if (install(bundle, zip_url, how, tmp)) return true;
  } catch (...) {
  }
  // Nothing of a failed attempt is kept: the download can be large.
  if (!tmp.empty()) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  _open_fallback(how.fallback);
  return false;
}

bool apply_update(const std::string& zip_url, const Install& how) {
  try {
    return _apply_update(bundle_path(), zip_url, how);
  } catch (...) {
    _open_fallback(how.fallback);
    return false;
  }
}

}  // namespace updater
