// The program's one HTTP(S) client. A call opens its own connection and closes it afterwards,
// except to an origin that http_warm has opened: calls there share one cache of open connections
// and go out on an open one, without a new TCP and TLS handshake (one that the server closed
// meanwhile is opened anew). Safe from any thread.
//
// The time-out bounds connecting and each single wait for data (a send that makes no progress
// included), not the whole exchange: a slow download that keeps moving never times out.
// Transport failures throw platform::Error with one of these kinds:
//   "InvalidURL"       the URL cannot be parsed or names a scheme other than http/https
//   "ConnectionError"  no connection, the peer closed it, a broken reply
//   "Timeout"          connecting or a single wait for data took longer than the time-out
//   "TLSError"         the TLS handshake or the certificate check failed
//   "TooManyRedirects" a redirect chain longer than 10 (only with follow_redirects)
//   "OSError"          the download file could not be written
//   "Cancelled"        a download's progress callback asked to stop
//   "InvalidHeader"    a header name or value holds a line break (nothing is sent)
// TLS peers are checked against the system's certificate authorities, or, when the environment
// variable TALVONA_CA_FILE names a PEM file, against the certificates in that file.
// Proxies come from the environment as other programs take them: https_proxy / HTTPS_PROXY for
// https (a CONNECT tunnel), http_proxy for http, all_proxy / ALL_PROXY for both, an http:// proxy
// with optional user:password@; no_proxy / NO_PROXY lists hosts and domains that go direct ("*":
// all). Loopback addresses always go direct.
// An HTTP status is never an error: the caller looks at Response::status (a reply counts only
// with 200). Messages never hold the URL, so keys in a query stay out of logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace device {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body: a plain field, or a file part when `filename` is set.
struct FormPart {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: none sent
};

struct Request {
  std::string method = "GET";  // "GET", "POST", or any other verb
  std::string url;
  Headers headers;             // sent as given; a "Content-Type" here replaces the client's own
  std::string body;            // raw body; sent for every method but GET and HEAD (empty for a bare POST)
  std::vector<FormPart> form;  // non-empty: the body is this multipart form instead of `body`
  std::chrono::milliseconds timeout{30000};
  bool follow_redirects = false;  // off: a 3xx reply is returned as it is
};

struct Response {
  long status = 0;
  std::string body;
};

// Sends `req` and waits for the whole reply. Throws platform::Error on transport failures.
Response http_request(const Request& req);

// Shorthands for the common shapes.
Response http_get(const std::string& url, Headers headers, std::chrono::milliseconds timeout);
// Raw body; without a "Content-Type" in `headers` none is sent.
Response http_post(const std::string& url, Headers headers, std::string body,
                   std::chrono::milliseconds timeout);
// JSON text as body with "Content-Type: application/json".
Response http_post_json(const std::string& url, Headers headers, std::string json_text,
                        std::chrono::milliseconds timeout);
// Multipart form body (the client sets the multipart content type and boundary).
Response http_post_form(const std::string& url, Headers headers, std::vector<FormPart> form,
                        std::chrono::milliseconds timeout);

// Called as a download moves on: bytes written so far and the announced total (0 when unknown).
// Returning false stops the download ("Cancelled").
using DownloadProgress = std::function<bool(std::uint64_t received, std::uint64_t total)>;

// Streams the reply of `req` into the file `dest` in pieces, without holding it in memory. Only a
// status-200 reply is written to `dest` (created or replaced, also when the body is empty); for any
// other status `dest` is left alone and the reply's body comes back in Response::body. On a
// failure (thrown) a partly written `dest` is removed.
Response http_download(const Request& req, const std::filesystem::path& dest, DownloadProgress progress = {});

// Opens (or keeps alive) a connection to `origin` ("https://host[:port]", no trailing slash) for
// the calls that follow, by a HEAD request for "/" whose reply is ignored; from then on calls to
// that origin keep their connections open. False when the origin could not be reached.
bool http_warm(const std::string& origin, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Tests of failures: no call waits longer than `limit` for its connection or for data, whatever
// time-out it asked for (zero, the default: no limit).
void _set_timeout_limit(std::chrono::milliseconds limit);

}  // namespace device
