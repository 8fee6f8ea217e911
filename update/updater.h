// Self-update: learning of a newer version from the service back end, and replacing the running
// application bundle with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace updater {

// A version as whole numbers; (0) stands for any text that is not a proper version.
using VersionTuple = std::vector<long long>;

// An update on offer, as the version endpoint describes it.
struct Offer {
  std::string version;
  std::string url;        // the archive ("zip", else "dmg"); may be empty
  std::string notes;      // may be empty
  std::string linux_url;  // "linux": what a Linux user downloads by hand; may be empty
  std::string sha256;     // hex digest of the archive; empty: not checked
};

// The version endpoint of the service back end.
std::string VERSION_URL();
// The disk image opened in the browser when an update cannot be installed in place.
std::string FALLBACK_DMG();

// Never fails.
// A number in the reply is read as its shortest decimal text first.
VersionTuple _vtuple(const std::string& v);

// Asks the version endpoint (8 s time-out, redirects followed); an offer only when it reports a
// version newer than `current`. Never fails; blocks while the request runs.
std::optional<Offer> check(const std::string& current);

// ---- the in-place installer ---------------------------------------------------------------------

// Bytes of the archive received so far and the announced total (0 when unknown). Runs on the
// thread that calls apply_update.
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// What an installation needs beyond the archive's address.
struct Install {
  std::string sha256;    // the archive's hex digest; empty: not checked
  std::string fallback;  // opened instead of FALLBACK_DMG when set (the Linux download)
  Progress progress;
};

// How `offer` is installed here: its digest checked, and on Linux (where the download is no disk
// image) its "linux" address opened instead of the disk image when it has one.
Install install_for(const Offer& offer);

// The path of the running ".app" folder, or "" when the program does not run from one (always ""
// on Linux, where the program is not a bundle).
std::string bundle_path();

// Downloads and unpacks `zip_url`, has Gatekeeper assess the new bundle and starts the detached
// swap script. True: the script runs and the caller must quit now. False: nothing was changed and
// the download has been opened in the browser instead. Never throws; can take minutes.
bool apply_update(const std::string& zip_url, const Install& how = {});

// Internals, open for tests.
// apply_update for the bundle at `bundle` instead of the running one.
bool _apply_update(const std::string& bundle, const std::string& zip_url, const Install& how);
// Opens `url` (FALLBACK_DMG when empty) in the browser, without waiting. Never fails.
void _open_fallback(const std::string& url = {});
// `s` as one single-quoted shell word.
std::string _q(const std::string& s);
// The ten lines of the swap script.
std::string _swap_script(const std::string& app, const std::string& fresh, const std::string& tmp, pid_t pid);
// Lower-case hex SHA-256 of a file, read in pieces. Throws when it cannot be read.
std::string _sha256_file(const std::filesystem::path& file);

}  // namespace updater
