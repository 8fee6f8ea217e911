#include "service/tls.h"

#include <atomic>
#include <cstdlib>

#include "platform/error.h"
#include "service/digest.h"
#ifndef __APPLE__
#include "platform/module.h"
#endif

#ifdef __APPLE__
extern "C" device::tls::Module* talvona_tls_module();
#else
// Present when the program links tls_openssl.cpp in (the back end); otherwise the module's.
extern "C" __attribute__((weak)) device::tls::Module* talvona_tls_module();
#endif

namespace device {
namespace tls {
namespace {

std::atomic<Module*> g_loaded{nullptr};

Module& module() {
  if (Module* m = g_loaded.load(std::memory_order_acquire)) return *m;
#ifdef __APPLE__
  Module* m = talvona_tls_module();  // linked in: the system's frameworks are mapped anyway
#else
  using Entry = Module* (*)();
  Entry entry = talvona_tls_module;
  if (!entry)
    entry = reinterpret_cast<Entry>(platform::module_symbol("libtalvona_tls.so", "talvona_tls_module"));
  if (!entry) throw platform::Error("TLSError", "the TLS module libtalvona_tls.so is missing");
  Module* m = entry();
#endif
  g_loaded.store(m, std::memory_order_release);
  return *m;
}

}  // namespace

Cause cause_of(const error_code& ec) {
  Module* m = g_loaded.load(std::memory_order_acquire);
  return m && ec ? m->cause_of(ec) : Cause::none;
}

std::string ca_file() {
  const char* ca = std::getenv("TALVONA_CA_FILE");
  return ca && *ca ? ca : "";
}

Stream::Stream(const executor_type& ex, const std::string& host, const std::string& ca_file) : next_(ex) {
  session_.reset(module().session(next_, host, ca_file));
}

Stream::~Stream() = default;

void teardown(beast::role_type, Stream& s, error_code& ec) {
  // Only for a WebSocket closed without waiting: the socket goes, without TLS's closing message.
  s.next_layer().socket().close(ec);
}

}  // namespace tls

std::string base64(std::string_view bytes) {
  return tls::module().base64(bytes);
}

namespace {
std::atomic<Sha256Function> g_sha256{nullptr};
}

void use_sha256(Sha256Function fn) {
  g_sha256.store(fn, std::memory_order_release);
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  if (Sha256Function fn = g_sha256.load(std::memory_order_acquire)) return fn(bytes);
  return tls::module().sha256(bytes);
}

std::array<unsigned char, 32> sha256_file(const std::filesystem::path& file) {
  return tls::module().sha256_file(file);
}

}  // namespace device
