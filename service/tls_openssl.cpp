// OpenSSL behind service/tls.h: the TLS sessions of the HTTP client and the realtime link, SHA-256
// and Base64. Built as the module libtalvona_tls.so on Linux, into the program on macOS.
// SHA256_Init and friends are deprecated in OpenSSL 3 but kept: the digest through EVP would load
// OpenSSL's provider tables and its configuration (about 2 MB resident) for a plain hash.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "platform/error.h"
#include "service/tls.h"

namespace device::tls {
namespace {

namespace ssl = net::ssl;

class OpenSslSession final : public Session {
 public:
  OpenSslSession(beast::tcp_stream& next, ssl::context& ctx, const std::string& host) : s_(next, ctx) {
    error_code addr_ec;
    net::ip::make_address(host, addr_ec);
    if (addr_ec && !SSL_set_tlsext_host_name(s_.native_handle(), host.c_str()))
      setup_ = error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
    s_.set_verify_callback(ssl::host_name_verification(host));
  }

  void handshake(Done done) override {
    if (setup_) return net::post(s_.get_executor(), net::append(std::move(done), setup_));
    s_.async_handshake(ssl::stream_base::client, std::move(done));
  }
  void read_some(net::mutable_buffer into, Moved done) override { s_.async_read_some(into, std::move(done)); }
  void write_some(net::const_buffer from, Moved done) override { s_.async_write_some(from, std::move(done)); }
  void shutdown(Done done) override { s_.async_shutdown(std::move(done)); }

 private:
  ssl::stream<beast::tcp_stream&> s_;
  error_code setup_;  // a name the library refused to send
};

class OpenSslModule final : public Module {
 public:
  Session* session(beast::tcp_stream& next, const std::string& host, const std::string& ca_file) override {
    return new OpenSslSession(next, context(ca_file), host);
  }

  Cause cause_of(const error_code& ec) override {
    if (ec.category() == net::error::get_ssl_category()) return Cause::tls;
    if (ec == ssl::error::stream_truncated) return Cause::truncated;
    return Cause::none;
  }

  std::string base64(std::string_view bytes) override {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }

  std::array<unsigned char, 32> sha256(std::string_view bytes) override {
    // Not the one-call SHA256(): in OpenSSL 3 it goes through EVP, the very set-up avoided here.
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, bytes.data(), bytes.size());
    std::array<unsigned char, 32> md{};
    SHA256_Final(md.data(), &ctx);
    return md;
  }

  std::array<unsigned char, 32> sha256_file(const std::filesystem::path& file) override {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw platform::Error("OSError", "cannot read " + file.filename().string());
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    std::vector<char> buf(256 * 1024);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0) SHA256_Update(&ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw platform::Error("OSError", "cannot read " + file.filename().string());
    std::array<unsigned char, 32> md{};
    SHA256_Final(md.data(), &ctx);
    return md;
  }

 private:
  // The client context for the authorities of the system (`file` empty) or of a PEM file, made at
  // its first use and kept.
  ssl::context& context(const std::string& file) {
    std::lock_guard g(mu_);
    auto& slot = contexts_[file];
    if (!slot) {
      auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
      error_code ec;
      if (file.empty())
        c->set_default_verify_paths(ec);
      else
        c->load_verify_file(file, ec);
      if (ec) throw platform::Error("TLSError", "cannot load the certificate authorities: " + ec.message());
      c->set_verify_mode(ssl::verify_peer);
      slot = std::move(c);
    }
    return *slot;
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ssl::context>> contexts_;
};

}  // namespace
}  // namespace device::tls

extern "C" __attribute__((visibility("default"))) device::tls::Module* talvona_tls_module() {
  static auto* m = new device::tls::OpenSslModule;  // kept with the module, for the whole process
  return m;
}
