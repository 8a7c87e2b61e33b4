#include "web/server.h"

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.h"

namespace zrn::web {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class Session;

// What the sessions of one server share. Lives as long as the io_context
// whose handlers hold the sessions.
struct Shared {
  HttpHandler handler;
  ServerLimits limits;
  std::atomic<size_t> connections{0};
  // The sessions waiting for a request's head, oldest first: the one a new
  // connection pushes out when every place is taken. Used on the server's
  // thread only.
  std::list<std::weak_ptr<Session>> waiting;
};

HttpResponse plain(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}
  ~Session() {
    stopWaiting();
    shared_.connections.fetch_sub(1);
  }

  // Reads the next request: its head within the head time, then its body
  // within the request time.
  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(shared_.limits.maxHeaderBytes));
    parser_->body_limit(shared_.limits.maxBodyBytes);
    waitingAt_ = shared_.waiting.insert(shared_.waiting.end(), weak_from_this());
    stream_.expires_after(shared_.limits.headTime);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  // Closes a connection still waiting for its head, to give its place to a
  // new one; its pending read ends with the close.
  void pushOut() {
    stopWaiting();
    close();
  }

 private:
  void stopWaiting() {
    if (!waitingAt_) return;
    shared_.waiting.erase(*waitingAt_);
    waitingAt_.reset();
  }

  void onHead(beast::error_code ec) {
    stopWaiting();
    if (ec) return onRead(ec);
    stream_.expires_after(shared_.limits.requestTime);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec2, size_t) { self->onRead(ec2); });
  }

  void onRead(beast::error_code ec) {
    // Tested before the general error, which closes without an answer. The rest of the request is
    // still unread, so the connection cannot be reused.
    if (ec == http::error::header_limit)
      return answer(plain(431, "Request header too large\n"), false);
    if (ec == http::error::body_limit) return answer(plain(413, "Request too large\n"), false);
    if (ec) return close();
    auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // With the default of 50, 50 fields pass and 51 are refused.
    if (request.headers.size() > shared_.limits.maxHeaders) {
      return answer(plain(431, "Too many request headers\n"), false);
    }
    request.body = std::move(message.body());
    HttpResponse response;
    try {
      response = shared_.handler(request);
    } catch (const std::exception&) {
      response = plain(500, "Internal error\n");
    }
    answer(std::move(response), message.keep_alive());
  }

  void answer(HttpResponse response, bool keepAlive) {
    // A member because async_write uses it after this method returns. Clearing it drops the
    // previous answer's headers.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(response.status));
    response_.set(http::field::content_type, response.contentType);
    // set() replaces: a Content-Type from the handler overrides contentType, and of a repeated
    // name the last value stays.
    for (auto& [name, value] : response.headers) response_.set(name, value);
    response_.body() = std::move(response.body);
    response_.keep_alive(keepAlive);
    // Derives Content-Length from the body, so the body must be in place first.
    response_.prepare_payload();
    stream_.expires_after(shared_.limits.requestTime);
    http::async_write(stream_, response_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                        if (ec || !keepAlive) return self->close();
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  Shared& shared_;
  std::optional<std::list<std::weak_ptr<Session>>::iterator> waitingAt_;
};

class BeastServer final : public HttpServer {
 public:
  BeastServer(HttpHandler handler, ServerLimits limits) {
    shared_.handler = std::move(handler);
    shared_.limits = limits;
  }
  // The acceptor is closed on the server's thread, as Asio objects must not be used from two
  // threads at once. stop() makes run() return, and the sessions still pending go with the
  // io_context. After a failed listen() there is no thread to join.
  ~BeastServer() override {
    net::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  Result<void> listen(const ListenAddress& address) {
    beast::error_code ec;
    // Takes numeric addresses only; a host name such as "localhost" fails here.
    auto ip = net::ip::make_address(address.host, ec);
    if (ec) return fail("listen " + address.hostPort() + ": " + ec.message());
    tcp::endpoint endpoint(ip, address.port);
    acceptor_.open(endpoint.protocol(), ec);
#if ZRN_LISTEN_REUSE_ADDRESS
    // Lets a restarted agent take its port back from connections still in
    // TIME_WAIT; where the option would let two listeners share the port
    // (Windows), the build leaves it off.
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
#endif
    // Each step runs only if the one before succeeded, so ec keeps the first failure for the
    // message.
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen " + address.hostPort() + ": " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    // Must precede run(), which returns at once when no work is pending.
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  uint16_t port() const override { return port_; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        if (shared_.connections.fetch_add(1) >= shared_.limits.maxConnections &&
            !pushOutOldestWaiting()) {
          shared_.connections.fetch_sub(1);
          beast::error_code ignored;
          socket.close(ignored);
        } else {
          std::make_shared<Session>(std::move(socket), shared_)->read();
        }
      }
      accept();
    });
  }

  // With every place taken, the connection that has waited longest for a
  // request's head (a slow or silent client, or an idle keep-alive one that
  // a browser opens again) makes room for the new one: a few slow clients
  // cannot keep a person's page from loading. False when every place is
  // busy with a request.
  bool pushOutOldestWaiting() {
    while (!shared_.waiting.empty()) {
      auto oldest = shared_.waiting.front().lock();
      if (!oldest) {
        shared_.waiting.pop_front();
        continue;
      }
      // Leaves the list; its place is free once its pending read has ended.
      oldest->pushOut();
      return true;
    }
    return false;
  }

  // Declared before the io_context: its pending handlers hold sessions that
  // use it until the io_context is destroyed.
  Shared shared_;
  net::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii::equalsIgnoringCase(n, name)) return v;
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii::equalsIgnoringCase(n, name)) return true;
  }
  return false;
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(const ListenAddress& address,
                                                      HttpHandler handler, ServerLimits limits) {
  auto server = std::make_unique<BeastServer>(std::move(handler), limits);
  if (auto listening = server->listen(address); !listening) {
    return std::unexpected(listening.error());
  }
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace zrn::web
