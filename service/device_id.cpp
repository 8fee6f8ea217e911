#include "service/device_id.h"

#include <ifaddrs.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <system_error>

#ifdef __APPLE__
#include <net/if_dl.h>
#else
#include <netpacket/packet.h>
#endif

#include "platform/atomic_file.h"
#include "platform/process.h"
#include "service/digest.h"
#include "service/hex.h"
#include "service/text.h"

namespace device {

namespace {

constexpr const char* SALT = "quillon7:";

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// The trimmed file content when it is a usable identity.
std::optional<std::string> read_identity(const std::filesystem::path& devf) {
  std::ifstream in(devf, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = strip_space(ss.str());
  auto len = utf8_length(text);
  // A control character inside (a line feed, say) would break the header it travels in: such a
  // file counts as unusable and is replaced.
  if (!len || *len < 16 || has_control_char(text)) return std::nullopt;
  return text;
}

void write_identity(const std::filesystem::path& devf, const std::string& id) {
  std::error_code ec;
  std::filesystem::create_directories(devf.parent_path(), ec);
  if (ec) return;
  // Written beside and renamed into place, so that a racing reader, or the next start after a
  // crash, never sees half a file.
  platform::replace_file(devf, id);
}

std::string run_ioreg(const std::string& program) {
  try {
    platform::RunOptions opts;
    opts.timeout = std::chrono::seconds(5);
    auto r = platform::run({program, "-rd1", "-c", "IOPlatformExpertDevice"}, opts);
    if (r.timed_out) return {};
    return _hardware_string(r.out);
  } catch (const std::exception&) {
    return {};
  }
}

// The published identity: null until the first call has one. Published once as a whole.
std::atomic<const std::string*> g_id{nullptr};

}  // namespace

std::string _hardware_string(std::string_view ioreg_output) {
  static const std::regex re(R"re("IOPlatformUUID"\s*=\s*"([0-9A-Fa-f-]+)")re");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(ioreg_output.begin(), ioreg_output.end(), m, re)) return m[1].str();
  return {};
}

std::string _derive_id(std::string_view hardware) {
  std::string data = std::string(SALT) + std::string(hardware);
  return to_hex(sha256(data).data(), 16);
}

std::uint64_t _node() {
  static const std::uint64_t node = []() -> std::uint64_t {
    // The first interface, in name order, with a non-zero hardware address.
    std::map<std::string, std::uint64_t> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_name) continue;
        const unsigned char* mac = nullptr;
        std::size_t len = 0;
#ifdef __APPLE__
        if (a->ifa_addr->sa_family != AF_LINK) continue;
        auto* dl = reinterpret_cast<const sockaddr_dl*>(a->ifa_addr);
        mac = reinterpret_cast<const unsigned char*>(LLADDR(dl));
        len = dl->sdl_alen;
#else
        if (a->ifa_addr->sa_family != AF_PACKET) continue;
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        mac = ll->sll_addr;
        len = ll->sll_halen;
#endif
        if (len != 6) continue;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 6; ++i) v = (v << 8) | mac[i];
        if (v != 0) found.emplace(a->ifa_name, v);
      }
      ::freeifaddrs(list);
    }
    if (!found.empty()) return found.begin()->second;
    // None readable: a random number with the multicast bit set, so that it never equals a real
    // interface address.
    std::random_device rd;
    std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return (v & 0xFFFFFFFFFFFFull) | 0x010000000000ull;
  }();
  return node;
}

std::string _device_id_from(const std::filesystem::path& devf, const std::optional<std::string>& ioreg) {
  platform::remove_stale_temporaries(devf);
  try {
    if (auto id = read_identity(devf)) return *id;
  } catch (const std::exception&) {
    // unreadable: derive afresh
  }
  std::string hw = ioreg ? run_ioreg(*ioreg) : std::string();
  if (hw.empty()) hw = "mac" + std::to_string(_node());
  std::string id = _derive_id(hw);
  try {
    write_identity(devf, id);
  } catch (const std::exception&) {
  }
  return id;
}

std::string device_id() {
  if (const std::string* id = g_id.load(std::memory_order_acquire)) return *id;
#ifdef __APPLE__
  std::optional<std::string> ioreg = "ioreg";
#else
  std::optional<std::string> ioreg;  // no ioreg outside macOS
#endif
  std::string derived;
  try {
    derived = _device_id_from(home_dir() / ".talvona" / "device", ioreg);
  } catch (const std::exception&) {
  }
  if (derived.empty()) derived = _derive_id("mac" + std::to_string(_node()));
  // The first to publish wins; a racing caller arrives at the same value and uses the winner's.
  auto* mine = new std::string(std::move(derived));
  const std::string* expected = nullptr;
  if (g_id.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return *mine;
  delete mine;
  return *expected;
}

}  // namespace device
