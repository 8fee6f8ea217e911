#include "service/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/decimal.h"
#include "platform/error.h"

#ifndef TALVONA_VERSION
#define TALVONA_VERSION "0"
#endif

namespace device {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One cache of open connections (with their TLS sessions and name look-ups) for every call, so a
// call to an origin that an earlier call or a warm-up reached starts on the open connection. A
// connection that the server has closed meanwhile is noticed by libcurl and opened anew. The share
// lives for the whole process (calls may still run on detached threads while it exits); its
// connections close with the process.
struct Share {
  CURLSH* handle = nullptr;
  std::mutex mu[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->mu[data].unlock(); }
};

// Origins whose connections are kept open between calls: those that http_warm was asked for. Calls
// elsewhere open their own connection and close it afterwards.
struct KeptOrigins {
  std::mutex mu;
  std::vector<std::string> origins;
};
KeptOrigins& kept() {
  static auto* k = new KeptOrigins;  // lives for the whole process, like the share
  return *k;
}

void keep_origin(const std::string& origin) {
  std::lock_guard g(kept().mu);
  if (std::find(kept().origins.begin(), kept().origins.end(), origin) == kept().origins.end())
    kept().origins.push_back(origin);
}

bool is_kept(const std::string& url) {
  std::lock_guard g(kept().mu);
  for (const auto& o : kept().origins) {
    if (url.size() >= o.size() && url.compare(0, o.size(), o) == 0 &&
        (url.size() == o.size() || url[o.size()] == '/' || url[o.size()] == '?'))
      return true;
  }
  return false;
}

CURLSH* shared_connections() {
  static CURLSH* share = [] {
    global_init();
    auto* s = new Share;
    s->handle = curl_share_init();
    if (!s->handle) return static_cast<CURLSH*>(nullptr);
    curl_share_setopt(s->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(s->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(s->handle, CURLSHOPT_USERDATA, s);
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s->handle;
  }();
  return share;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
// Header lines for one request, freed with it.
struct HeaderList {
  curl_slist* head = nullptr;
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(head); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(head, line.c_str());
    if (!next) throw std::bad_alloc();
    head = next;
  }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Everything the callbacks of one transfer share.
struct Transfer {
  CURL* curl = nullptr;
  std::chrono::milliseconds timeout{};
  Clock::time_point last_move = Clock::now();
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
  bool stalled = false;

  // Body in memory, or (downloads) the file the 200 body goes to.
  std::string body;
  const std::filesystem::path* dest = nullptr;
  std::unique_ptr<std::FILE, FileCloser> file;
  bool file_error = false;
  std::uint64_t written = 0;
  DownloadProgress progress;
  bool cancelled = false;
};

long status_now(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->dest && status_now(t->curl) == 200) {
    if (!t->file) {
      t->file.reset(std::fopen(t->dest->c_str(), "wb"));
      if (!t->file) {
        t->file_error = true;
        return 0;
      }
    }
    if (std::fwrite(data, 1, len, t->file.get()) != len) {
      t->file_error = true;
      return 0;
    }
    t->written += len;
    return len;
  }
  t->body.append(data, len);
  return len;
}

// Runs often while the transfer lives (about once a second when nothing moves): ends it when no
// byte went either way for longer than the time-out.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_move = now;
  } else if (now - t->last_move > t->timeout) {
    t->stalled = true;
    return 1;
  }
  if (t->progress && t->file) {
    if (!t->progress(t->written, dltotal > 0 ? static_cast<std::uint64_t>(dltotal) : 0)) {
      t->cancelled = true;
      return 1;
    }
  }
  return 0;
}

std::atomic<long long> g_timeout_limit_ms{0};

std::chrono::milliseconds effective_timeout(std::chrono::milliseconds asked) {
  const long long limit = g_timeout_limit_ms.load();
  return limit > 0 ? std::min(asked, std::chrono::milliseconds(limit)) : asked;
}

std::string secs_text(std::chrono::milliseconds ms) {
  return platform::shortest(ms.count() / 1000.0);
}

[[noreturn]] void raise(CURLcode rc, const Transfer& t, const char* errbuf, const Request& req) {
  std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  if (t.cancelled) throw platform::Error("Cancelled", "download cancelled");
  if (t.stalled || rc == CURLE_OPERATION_TIMEDOUT) {
    if (t.stalled) msg = "no data for " + secs_text(t.timeout) + " s (timeout=" + secs_text(t.timeout) + ")";
    throw platform::Error("Timeout", msg);
  }
  if (t.file_error) throw platform::Error("OSError", "cannot write the download file");
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw platform::Error("InvalidURL", msg);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      throw platform::Error("TLSError", msg);
    case CURLE_TOO_MANY_REDIRECTS:
      throw platform::Error("TooManyRedirects", msg);
    case CURLE_WRITE_ERROR:
      throw platform::Error("OSError", msg);
    default:
      throw platform::Error("ConnectionError", msg);
  }
}

Response perform(const Request& req, const std::filesystem::path* dest, DownloadProgress progress) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw platform::Error("ConnectionError", "cannot create an HTTP handle");
  CURL* c = curl.get();

  Transfer t;
  t.curl = c;
  t.timeout = effective_timeout(req.timeout);
  t.dest = dest;
  t.progress = std::move(progress);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (curl_easy_setopt(c, CURLOPT_URL, req.url.c_str()) != CURLE_OK)
    throw platform::Error("InvalidURL", "the URL cannot be used");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A back end with a certificate of its own (a local server, the benchmarks' loopback one).
  if (const char* ca = std::getenv("TALVONA_CA_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  CURLSH* share = is_kept(req.url) ? shared_connections() : nullptr;
  if (share) {
    curl_easy_setopt(c, CURLOPT_SHARE, share);
  } else {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Talvona/" TALVONA_VERSION);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, t.timeout.count())));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  bool has_content_type = false;
  HeaderList list;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.find_first_of("\r\n: ") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      throw platform::Error("InvalidHeader", "a header name or value that cannot be sent");
    if (curl_strequal(name.c_str(), "Content-Type")) has_content_type = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    list.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" pause before larger bodies.
  list.add("Expect:");

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  const std::string& method = req.method;
  if (!req.form.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& p : req.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Without a content type of the caller's, send none (curl would claim a form encoding).
    if (!has_content_type) list.add("Content-Type:");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.head);

  CURLcode rc = curl_easy_perform(c);
  if (t.file) {
    if (std::fflush(t.file.get()) != 0) t.file_error = true;
    t.file.reset();
  }
  if (rc == CURLE_OK && t.file_error) rc = CURLE_WRITE_ERROR;
  if (rc != CURLE_OK) {
    if (dest && t.written + (t.file_error ? 1 : 0) > 0) {
      std::error_code ec;
      std::filesystem::remove(*dest, ec);
    }
    raise(rc, t, errbuf, req);
  }
  Response r;
  r.status = status_now(c);
  r.body = std::move(t.body);
  if (dest && r.status == 200 && t.written == 0) {
    // An empty 200 body still gives the (empty) file.
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(dest->c_str(), "wb"));
    if (!f) throw platform::Error("OSError", "cannot write the download file");
  }
  return r;
}

}  // namespace

Response http_request(const Request& req) {
  return perform(req, nullptr, {});
}

Response http_get(const std::string& url, Headers headers, std::chrono::milliseconds timeout) {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  r.timeout = timeout;
  return perform(r, nullptr, {});
}

Response http_post(const std::string& url, Headers headers, std::string body,
                   std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = timeout;
  return perform(r, nullptr, {});
}

Response http_post_json(const std::string& url, Headers headers, std::string json_text,
                        std::chrono::milliseconds timeout) {
  bool has_type = false;
  for (const auto& h : headers)
    if (curl_strequal(h.first.c_str(), "Content-Type")) has_type = true;
  if (!has_type) headers.emplace_back("Content-Type", "application/json");
  return http_post(url, std::move(headers), std::move(json_text), timeout);
}

Response http_post_form(const std::string& url, Headers headers, std::vector<FormPart> form,
                        std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.form = std::move(form);
  r.timeout = timeout;
  return perform(r, nullptr, {});
}

Response http_download(const Request& req, const std::filesystem::path& dest, DownloadProgress progress) {
  return perform(req, &dest, std::move(progress));
}

void _set_timeout_limit(std::chrono::milliseconds limit) {
  g_timeout_limit_ms = limit.count();
}

bool http_warm(const std::string& origin, std::chrono::milliseconds timeout) {
  keep_origin(origin);
  Request r;
  r.method = "HEAD";
  r.url = origin + "/";
  r.timeout = timeout;
  try {
    perform(r, nullptr, {});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace device
