// The server's own limits, with a handler that only answers: idle and slow
// clients cannot hold it.
#include "web/server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>
#include <vector>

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

// With every place taken by clients that say nothing, a new client pushes
// out the one that has waited longest and is served; the others keep theirs.
TEST(HttpServer, ANewClientPushesOutTheLongestSilentOne) {
  ServerLimits limits;
  limits.maxConnections = 2;
  limits.headTime = 60s;  // only the push-out can end them here
  Served s = serve(limits);
  ASSERT_TRUE(s.server);
  net::io_context io;
  std::vector<tcp::socket> idle;
  auto connectIdle = [&] {
    idle.emplace_back(io);
    idle.back().connect({net::ip::make_address("127.0.0.1"), s.port});
  };
  // One silent client leaves a place: a request is served beside it.
  connectIdle();
  EXPECT_EQ(get(s.port).status, 200);
  // Two take both: a request pushes out the first.
  connectIdle();
  EXPECT_EQ(get(s.port).status, 200);
  EXPECT_TRUE(closedByServer(idle[0]));
  // Its place free again, the second keeps its own; with a third, the
  // second is the one that has waited longest.
  EXPECT_EQ(get(s.port).status, 200);
  connectIdle();
  EXPECT_EQ(get(s.port).status, 200);
  EXPECT_TRUE(closedByServer(idle[1]));
  // A client still sending its request is served in its place.
  tcp::socket late(io);
  late.connect({net::ip::make_address("127.0.0.1"), s.port});
  net::write(late, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string answer(12, '\0');
  net::read(late, net::buffer(answer));
  EXPECT_EQ(answer, "HTTP/1.1 200");
}

// A client that sends its head a byte at a time cannot stretch it past the
// head time, however long the request time is; others are served meanwhile.
TEST(HttpServer, ATricklingHeadIsCutOffAtTheHeadTimeWhileOthersAreServed) {
  ServerLimits limits;
  limits.headTime = 300ms;
  limits.requestTime = 60s;
  Served s = serve(limits);
  ASSERT_TRUE(s.server);
  net::io_context io;
  tcp::socket slow(io);
  slow.connect({net::ip::make_address("127.0.0.1"), s.port});
  net::write(slow, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")));
  slow.non_blocking(true);
  bool cut = false;
  int served = 0;
  // A byte every 20 ms, far below the header limit in the time allowed.
  for (int i = 0; i < 500 && !cut; ++i) {
    boost::system::error_code ec;
    net::write(slow, net::buffer("a", 1), ec);
    char byte;
    slow.read_some(net::buffer(&byte, 1), ec);
    cut = ec == net::error::eof || ec == net::error::connection_reset ||
          ec == net::error::broken_pipe;
    if (get(s.port).status == 200) ++served;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_GT(served, 0);
}

TEST(HttpServer, ASlowOrSilentClientIsCutOffAfterTheRequestTime) {
  ServerLimits limits;
  limits.headTime = 300ms;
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
  // A whole head whose body never comes: the request time ends it.
  tcp::socket noBody(io);
  noBody.connect({net::ip::make_address("127.0.0.1"), s.port});
  net::write(
      noBody,
      net::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")));
  EXPECT_TRUE(closedByServer(noBody));
  EXPECT_EQ(get(s.port).status, 200);
}

}  // namespace
}  // namespace zrn::web
