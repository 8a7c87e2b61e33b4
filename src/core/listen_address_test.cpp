/*
 * Checks the listen address at two levels: the parser by itself, and loadConfig reading the value
 * from a config.ini written for each case. Both tests walk a table in which an empty expected
 * address means that the value is not taken. The second also fixes the exact warning text, so
 * rewording a parser error or the warning around it means changing the table.
 */
#include "core/listen_address.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "support/fixtures.h"

namespace zrn {
namespace {

TEST(ListenAddress, OnlyLoopbackAddressesWithAPortAreTaken) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    uint16_t port = 0;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8733", "127.0.0.1", 8733},
      {"127.4.5.6:80", "127.4.5.6", 80},
      {"localhost:8733", "127.0.0.1", 8733},
      {"[::1]:8733", "::1", 8733},
      {"0.0.0.0:8733", ""},
      {"192.168.1.20:8733", ""},
      {"128.0.0.1:8733", ""},
      {"[::]:8733", ""},
      {"[::ffff:127.0.0.1]:8733", ""},
      {"::1:8733", ""},
      {"shop-pc:8733", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:0", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:87x", ""},
      {"127.0.0.256:8733", ""},
      {"127.0.0:8733", ""},
      {"127.0.0.1.5:8733", ""},
      {"[::1]8733", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseListenAddress(c.text);
    // Only success or failure is compared for a refused text, not which error came back.
    if (c.host.empty()) {
      EXPECT_FALSE(parsed);
      continue;
    }
    // ASSERT, not EXPECT: the lines below dereference the result, which holds no address after a
    // failure.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
  // The brackets are dropped in `host` and put back by hostPort(), so the IPv6 text survives the
  // round trip.
  EXPECT_EQ(parseListenAddress("[::1]:8733")->hostPort(), "[::1]:8733");
}

TEST(ListenAddress, AnAddressOtherThanLoopbackIsDroppedAtLoadWithAWarningNamingTheKey) {
  testing::TempDir dir;
  const std::string path = dir.join("config.ini");
  // Stands ahead of the [Web] section in every case, so that the cases differ in Listen alone.
  const std::string required =
      "[Paths]\nWatchDir=/in\n[API]\nBearerToken=t\nEndpoint=http://127.0.0.1:1/api/invoices\n";
  struct Case {
    std::string value;
    std::string listen;   // what the Config holds
    std::string warning;  // the one problem noted, "" none
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"127.0.0.1:8733", "127.0.0.1:8733", ""},
      {"0.0.0.0:8733", "",
       "WARNING: [Web] Listen=0.0.0.0:8733 is refused: not a loopback address; the page is "
       "served only on this computer (127.0.0.1 or [::1] with a port) - no page"},
      {"127.0.0.1", "",
       "WARNING: [Web] Listen=127.0.0.1 is refused: no port; the page is served only on this "
       "computer (127.0.0.1 or [::1] with a port) - no page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::writeFile(path, required + "[Web]\nListen=" + c.value + "\n");
    std::vector<std::string> problems;
    auto config = loadConfig(path, defaultLogger(), &problems);
    // A refused Listen must not fail the load: the config still arrives, with WebListen empty.
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->WebListen, c.listen);
    // Compares the whole list, so an additional problem fails the case as well as a missing one.
    EXPECT_EQ(problems,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

}  // namespace
}  // namespace zrn
