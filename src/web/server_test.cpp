// The server's own limits, with a handler that only answers: idle and slow
// clients cannot hold it.
#include "web/server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/fixtures.h"
#include "support/page_client.h"

namespace zrn::web {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

struct Served {
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
};

Served serve(ServerLimits limits) {
  auto started = HttpServer::start(
      {"127.0.0.1", 0},
      [](const HttpRequest&) {
        HttpResponse r;
        r.body = "ok";
        return r;
      },
      limits);
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return {};
  uint16_t port = (*started)->port();
  return {std::move(*started), port};
}

testing::PageAnswer get(uint16_t port) {
  return testing::pageRequest(port, {"GET", "/", {{"Host", "x"}}, ""});
}

// True once the server has closed `socket`.
bool closedByServer(tcp::socket& socket) {
  socket.non_blocking(true);
  return testing::eventually([&] {
    char byte;
    boost::system::error_code ec;
    socket.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  });
}

TEST(HttpServer, ConnectionsBeyondTheLimitAreClosedUntilOneEnds) {
  ServerLimits limits;
  limits.maxConnections = 2;
  Served s = serve(limits);
  ASSERT_TRUE(s.server);
  net::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(io);
    idle.back().connect({net::ip::make_address("127.0.0.1"), s.port});
  }
  // Both places are taken by clients that say nothing: a third is turned away.
  EXPECT_EQ(get(s.port).status, 0);
  idle.front().close();
  EXPECT_TRUE(testing::eventually([&] { return get(s.port).status == 200; }));
}

TEST(HttpServer, ASlowOrSilentClientIsCutOffAfterTheRequestTime) {
  ServerLimits limits;
  limits.requestTime = 300ms;
  Served s = serve(limits);
  ASSERT_TRUE(s.server);
  net::io_context io;
  tcp::socket slow(io);
  slow.connect({net::ip::make_address("127.0.0.1"), s.port});
  net::write(slow, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  // The rest of the header never comes: the request time ends it.
  EXPECT_TRUE(closedByServer(slow));
  tcp::socket silent(io);
  silent.connect({net::ip::make_address("127.0.0.1"), s.port});
  EXPECT_TRUE(closedByServer(silent));
  EXPECT_EQ(get(s.port).status, 200);
}

}  // namespace
}  // namespace zrn::web
