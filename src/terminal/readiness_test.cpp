#include "terminal/readiness.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "support/fixtures.h"

namespace zrn {
namespace {

using std::chrono::system_clock;
using testing::TempDir;

// An Agent with the test configuration (endpoint on a closed loopback port),
// changed by `adjust`, whose log is captured.
struct Fixture {
  explicit Fixture(const std::function<void(Config&)>& adjust = {})
      : t(testing::makeTestAgent(dir, configured(dir, adjust))) {}
  static Config configured(const TempDir& d, const std::function<void(Config&)>& adjust) {
    Config c = testing::testConfig(d);
    c.PINCode = "1234";
    if (adjust) adjust(c);
    return c;
  }
  Agent& agent() { return *t.agent; }
  std::vector<std::string> log() const { return t.log->lines(); }

  TempDir dir;
  testing::TestAgent t;
};

// Today at hh:mm:ss on the local clock.
system_clock::time_point todayAt(int h, int m, int s) {
  const auto now = system_clock::now();
  const platform::LocalTime t = platform::toLocalTime(now);
  const int wanted = h * 3600 + m * 60 + s;
  const int current = t.hour * 3600 + t.minute * 60 + t.second;
  return std::chrono::time_point_cast<std::chrono::seconds>(now) +
         std::chrono::seconds(wanted - current);
}

TEST(CheckPOSStatus, DryRunAsksNothing) {
  Fixture f([](Config& c) { c.DryRun = true; });
  auto id = checkPOSStatus(f.agent());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "DRYRUN");
  EXPECT_TRUE(f.log().empty());
}

TEST(CheckPOSStatus, FailuresWithoutAnAnswer) {
  {
    Fixture f([](Config& c) { c.Endpoint = "http://[127.0.0.1/api/invoices"; });
    auto id = checkPOSStatus(f.agent());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message().rfind("failed to create status request: ", 0), 0u)
        << id.error().message();
  }
  {
    Fixture f;
    auto id = checkPOSStatus(f.agent());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message().rfind("status request failed: Get \"http://127.0.0.1:9/api/status\": ", 0), 0u)
        << id.error().message();
    EXPECT_NE(id.error().message().find("connection refused"), std::string::npos);
    EXPECT_TRUE(f.log().empty());
  }
}

TEST(UnlockPIN, WithoutPINSucceedsAtOnce) {
  Fixture f([](Config& c) { c.PINCode.clear(); });
  // A failure recorded today would refuse any unlock that takes the lock.
  f.agent().lastPINFailure = system_clock::now();
  EXPECT_TRUE(unlockPIN(f.agent()));
  EXPECT_TRUE(f.log().empty());
}

TEST(UnlockPIN, RefusedEarlierTodayIsNotRetried) {
  Fixture f;
  const auto failure = todayAt(10, 15, 30);
  f.agent().lastPINFailure = failure;
  auto r = unlockPIN(f.agent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PIN unlock failed earlier today, retry tomorrow");
  EXPECT_EQ(f.log(), std::vector<std::string>{"PIN unlock failed earlier today at 10:15:30 - not "
                                              "retrying until tomorrow to avoid lockout"});
  EXPECT_EQ(f.agent().lastPINFailure, failure);
}

TEST(UnlockPIN, NoAnswerLeavesTheRecordAsItWas) {
  Fixture f;
  // A failure yesterday no longer blocks; the terminal is asked again.
  const auto yesterday = todayAt(12, 0, 0) - std::chrono::hours(24);
  f.agent().lastPINFailure = yesterday;
  auto r = unlockPIN(f.agent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("PIN request failed: Post \"http://127.0.0.1:9/api/pin\": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(f.log(), std::vector<std::string>{"Unlocking security element with PIN..."});
  EXPECT_EQ(f.agent().lastPINFailure, yesterday);

  Fixture g([](Config& c) { c.Endpoint = "http://[127.0.0.1/api/invoices"; });
  auto e = unlockPIN(g.agent());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("failed to create PIN request: ", 0), 0u);
  EXPECT_FALSE(g.agent().lastPINFailure);
}

}  // namespace
}  // namespace zrn
