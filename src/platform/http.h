// HTTP client: libcurl on POSIX, WinHTTP on Windows.
//
// One client serves concurrent requests from several threads. The
// whole-request time limit (connect, send, receive the whole answer) is read
// at the start of each request; setTimeout changes it for later requests
// only. A zero or negative limit means no limit.
//
// Failures without an answer carry the words the retry rules read, on every
// OS: "connection refused", "network unreachable", "timeout" or
// "Client.Timeout exceeded ... (deadline exceeded)", and "context canceled"
// when the stop token fired (Error::cancelled); platform/http_wording.h
// makes the others. An answer with any HTTP status is not a failure.
// Once the status line and headers have arrived the request has an answer:
// a body that then breaks off (the connection closes early, a chunked body
// ends without its last chunk, the time limit or the stop token strikes) is
// returned as far as it was read, with HttpResponse::readError saying why.
// Both clients give the same result for the same bytes on the wire.
//
// HTTPS always verifies the server certificate and host name; the trust
// store is the system's unless Options::caFile names a PEM bundle (where
// httpClientHonoursCaFile says so).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zrn::platform {

// An absolute http:// or https:// address split into what a client needs.
struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // name or address; an IPv6 address without brackets
  int port = 0;        // as given, else 80 for http and 443 for https
  std::string target;  // path and query, "/" when empty; bytes that may not
                       // stand in a request line are percent-encoded; no fragment
};

// Parses a request address. Fails, with a text in the style of
// `parse "URL": missing ']' in host` or `unsupported protocol scheme "ftp"`,
// when the address is not an absolute http or https URL with a host, holds a
// control character, or has a port that is not a number from 1 to 65535.
// Pure and thread-safe.
[[nodiscard]] Result<Url> parseUrl(const std::string& url);

// parseUrl without the parts: callers report "failed to create request: %v"
// with this error before they send.
[[nodiscard]] Result<void> checkUrl(const std::string& url);

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;     // absolute http:// or https:// URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  // As received, in order; names as the server spelled them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the bytes read: the whole body unless readError is set
  // Set when reading the body failed after status and headers had arrived:
  // "unexpected EOF", "context deadline exceeded (Client.Timeout or context
  // cancellation while reading body)", "context canceled", or the OS's words.
  // Each caller decides whether a partial body counts.
  std::optional<Error> readError;
};

// Fails with `invalid header value for "NAME"` when a header value holds CR,
// LF or NUL (a value that would end the header line and start another), and
// with `invalid header name "NAME"` when a name is empty or holds anything
// but the characters HTTP allows in a token. Pure and thread-safe.
[[nodiscard]] Result<void> checkHeaders(const HttpRequest& request);

// checkUrl(request.url), then checkHeaders(request): everything that makes a
// request impossible to build. Callers report it as "failed to create
// request: %v" before they send.
[[nodiscard]] Result<void> checkRequest(const HttpRequest& request);

// Whether HttpClient honours Options::caFile on this system. libcurl does;
// WinHTTP trusts the system's certificate store only.
bool httpClientHonoursCaFile();

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{0};  // <= 0: no limit
    std::string caFile;                    // optional PEM bundle for HTTPS
  };

  static std::unique_ptr<HttpClient> create(Options options);

  virtual ~HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  virtual void setTimeout(std::chrono::milliseconds timeout) = 0;
  virtual std::chrono::milliseconds timeout() const = 0;

  // Sends the request and waits for the whole answer. The request is
  // abandoned with "context canceled" when `stop` is requested. Failure texts
  // begin with the method and the address, Go style:
  // `Post "http://127.0.0.1:1/api/invoices": dial tcp 127.0.0.1:1: connect:
  // connection refused`. An address that parseUrl refuses fails with its
  // text, a header that checkHeaders refuses with its text, and nothing is sent.
  // The client sends the request's headers and nothing of its own beyond
  // Host and Content-Length; no proxy is used and redirects are not followed.
  [[nodiscard]] virtual Result<HttpResponse> send(const HttpRequest& request,
                                                  std::stop_token stop = {}) = 0;

 protected:
  HttpClient() = default;
};

}  // namespace zrn::platform
