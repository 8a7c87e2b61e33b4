// HttpServer: a small HTTP/1.1 server on one loopback address, for the shop's
// page. Boost.Beast over Asio, one code path for every system.
//
// One thread runs the server. While no client is connected it blocks in the
// system's wait for a connection: no timer runs and nothing wakes it. The
// handler is called on that thread, one request at a time, and must return
// soon (it reads memory and small files; what may take longer runs on an
// ActionRunner, web/action_runner.h). Limits (ServerLimits) keep a
// misbehaving client from holding the server: a request's head must arrive
// within the head time and the rest of it, and its answer, within the
// request time (else the connection is closed); a request whose header or
// body is too big is answered 431 or 413 and its connection closed; when
// every place is taken, a new connection pushes out the one that has waited
// longest for a request's head, and is closed at once only when every place
// is busy with a request. The destructor stops the thread and closes every
// connection.
// Never copied.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/listen_address.h"

namespace zrn::web {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct ServerLimits {
  // Well above the six connections a browser opens to one site.
  size_t maxConnections = 64;
  size_t maxHeaderBytes = 8 * 1024;
  size_t maxHeaders = 50;
  size_t maxBodyBytes = 4 * 1024;
  // From the start of waiting for a request (a kept-alive connection's
  // next one too) to the end of its head.
  std::chrono::milliseconds headTime{2000};
  // For the body after the head, and for the answer.
  std::chrono::milliseconds requestTime{10000};
};

class HttpServer {
 public:
  // Listens on `address` (port 0: a free port, see port()) and starts the
  // server's thread. Fails with the bind's error, e.g. a port in use.
  [[nodiscard]] static Result<std::unique_ptr<HttpServer>> start(const ListenAddress& address,
                                                                 HttpHandler handler,
                                                                 ServerLimits limits = {});
  virtual ~HttpServer() = default;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port it listens on.
  virtual uint16_t port() const = 0;

 protected:
  HttpServer() = default;
};

}  // namespace zrn::web
