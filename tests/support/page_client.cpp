/*
 * Talks to a local page over a raw socket: pageRequest() assembles the request text by hand, sends
 * it and lets Beast parse the answer. pageGet() and pagePost() only fill in a PageRequest with the
 * usual headers and pass it on. Network errors are not thrown there but show up as status 0 or a
 * shortened body. The last two functions find a port and probe one.
 */
#include "support/page_client.h"

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.h"

namespace zrn::testing {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

tcp::endpoint loopback(uint16_t port) { return {net::ip::make_address("127.0.0.1"), port}; }

}  // namespace

std::string PageAnswer::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // The first match wins; a missing header and an empty one both give "".
    if (ascii::equalsIgnoringCase(n, name)) return v;
  }
  return {};
}

PageAnswer pageRequest(uint16_t port, const PageRequest& request) {
  PageAnswer out;
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(5));
  stream.connect(loopback(port), ec);
  if (ec) return out;
  std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  // A POST states its length even when the body is empty, as "Content-Length: 0", so the server
  // need not guess whether a body follows. A GET without a body sends no such line.
  if (!request.body.empty() || request.method == "POST") {
    text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  text += "Connection: close\r\n\r\n" + request.body;
  // The answer is read with the request still being written when the server
  // closes early (a refused header): what it says counts.
  net::write(stream.socket(), net::buffer(text), ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the limit above Beast's default for responses, so that a large page is still read
  // whole.
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser, ec);
  // Only a complete header makes an answer. If the connection breaks later, the status, the
  // headers and the part of the body received so far are still returned.
  if (!parser.is_header_done()) return out;
  auto& message = parser.get();
  out.status = static_cast<int>(message.result_int());
  // Repeated headers stay separate entries, in the order the parser holds them.
  for (const auto& field : message) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = message.body();
  return out;
}

PageAnswer pageGet(uint16_t port, const std::string& target) {
  return pageRequest(port, {"GET", target, {{"Host", "127.0.0.1:" + std::to_string(port)}}, ""});
}

PageAnswer pagePost(uint16_t port, const std::string& target, const std::string& body,
                    const std::string& token) {
  PageRequest r{"POST",
                target,
                {{"Host", "127.0.0.1:" + std::to_string(port)},
                 {"Content-Type", "application/x-www-form-urlencoded"}},
                body};
  if (!token.empty()) r.headers.emplace_back("X-Page-Token", token);
  return pageRequest(port, r);
}

uint16_t freeLoopbackPort() {
  net::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so another process may take the
  // port before the caller does.
  tcp::acceptor acceptor(io, loopback(0));
  return acceptor.local_endpoint().port();
}

bool acceptsConnections(uint16_t port) {
  net::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  // The server sees this probe as a real connection that closes without sending a request.
  socket.connect(loopback(port), ec);
  return !ec;
}

}  // namespace zrn::testing
