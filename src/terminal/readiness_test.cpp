/*
 * Checks the terminal's status request and the PIN unlock it may trigger, first against a closed
 * loopback port and then against the simulator. Fixture owns a directory and a terminal with a
 * captured log; SimFixture starts a simulator and points a Fixture at it. The two calls share the
 * record of the last refused PIN, which tests set and read through setPinFailure and pinFailure,
 * moving a refusal to yesterday without touching the clock. Logs are mostly compared as whole
 * lists, so a test with several phases clears the log between them.
 */
#include "terminal/client.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "platform/clock.h"
#include "support/fixtures.h"
#include "support/sim.h"

namespace zrn {
namespace {

using std::chrono::system_clock;
using testing::TempDir;

// An agent with the test configuration (endpoint on a closed loopback port),
// changed by `adjust`, whose log is captured.
struct Fixture {
  explicit Fixture(const std::function<void(Config&)>& adjust = {})
      : t(testing::makeTestTerminal(dir, configured(dir, adjust))) {}
  // Static because it runs while the Fixture is still being constructed, and so works from its
  // arguments alone. `adjust` comes last and can replace or clear the PIN set here.
  static Config configured(const TempDir& d, const std::function<void(Config&)>& adjust) {
    Config c = testing::testConfig(d);
    c.PINCode = "1234";
    if (adjust) adjust(c);
    return c;
  }
  testing::TerminalParts& agent() { return *t.host; }
  std::vector<std::string> log() const { return t.log->lines(); }

  // Must stay declared before `t`: members are initialised in this order, and the terminal's
  // configuration is made from the directory. On destruction the terminal goes first.
  TempDir dir;
  testing::TestTerminal t;
};

// Today at hh:mm:ss on the local clock.
system_clock::time_point todayAt(int h, int m, int s) {
  // Read once, so that both the starting point and the local time of day come from the same
  // instant.
  const auto now = system_clock::now();
  const platform::LocalTime t = platform::toLocalTime(now);
  const int wanted = h * 3600 + m * 60 + s;
  const int current = t.hour * 3600 + t.minute * 60 + t.second;
  // Moves `now` by the difference in seconds of the day. At 14:00:00, todayAt(10, 15, 30) has
  // wanted 36930 and current 50400, so it goes back 13470 seconds. The cast drops fractions first,
  // so the result falls on a whole second.
  return std::chrono::time_point_cast<std::chrono::seconds>(now) +
         std::chrono::seconds(wanted - current);
}

TEST(CheckPOSStatus, DryRunAsksNothing) {
  // The endpoint is still the closed port, so a request would fail. Success with an empty log
  // shows that none was tried.
  Fixture f([](Config& c) { c.DryRun = true; });
  auto id = f.agent().terminal().status();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "DRYRUN");
  EXPECT_TRUE(f.log().empty());
}

TEST(CheckPOSStatus, FailuresWithoutAnAnswer) {
  {
    // The bracket is not closed, so the address cannot be parsed and the failure comes before any
    // connection.
    Fixture f([](Config& c) { c.Endpoint = "http://[127.0.0.1/api/invoices"; });
    auto id = f.agent().terminal().status();
    ASSERT_FALSE(id);
    // rfind with position 0 finds the text at the very start or not at all, so this tests the
    // prefix and leaves the cause after it open.
    EXPECT_EQ(id.error().message().rfind("failed to create status request: ", 0), 0u)
        << id.error().message();
  }
  {
    // The configured Endpoint ends in "/api/invoices"; the address in the error below shows that
    // this ending is cut before "/api/status" is added.
    Fixture f;
    auto id = f.agent().terminal().status();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message().rfind(
                  "status request failed: Get \"http://127.0.0.1:9/api/status\": ", 0),
              0u)
        << id.error().message();
    EXPECT_NE(id.error().message().find("connection refused"), std::string::npos);
    EXPECT_EQ(id.error().kind(), ErrorKind::Refused);
    // What to check is said once while the terminal stays away.
    const std::vector<std::string> hint = {
        "WARNING: The terminal at http://127.0.0.1:9/api/invoices could not be reached: is it "
        "switched on and connected, and is [API] Endpoint in " +
        f.agent().config().path() + " right?"};
    EXPECT_EQ(f.log(), hint);
    // The second check fails like the first, and the log, which was not cleared, still holds the
    // one hint.
    ASSERT_FALSE(f.agent().terminal().status());
    EXPECT_EQ(f.log(), hint);
  }
}

TEST(UnlockPIN, WithoutPINSucceedsAtOnce) {
  Fixture f([](Config& c) { c.PINCode.clear(); });
  // A failure recorded today would refuse any unlock that takes the lock.
  f.agent().terminal().setPinFailure(system_clock::now());
  // Succeeding in spite of today's record shows that a missing PIN is noticed before the record is
  // consulted.
  EXPECT_TRUE(f.agent().terminal().unlockPin());
  EXPECT_TRUE(f.log().empty());
}

TEST(UnlockPIN, RefusedEarlierTodayIsNotRetried) {
  Fixture f;
  // The calendar day decides, not the time that has passed, so the outcome is the same whether the
  // test runs before or after 10:15:30.
  const auto failure = todayAt(10, 15, 30);
  f.agent().terminal().setPinFailure(failure);
  auto r = f.agent().terminal().unlockPin();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PIN unlock failed earlier today, retry tomorrow");
  EXPECT_EQ(f.log(), std::vector<std::string>{"PIN unlock failed earlier today at 10:15:30 - not "
                                              "retrying until tomorrow to avoid lockout"});
  // An attempt turned away by the record must not renew it: the time stays that of the refusal
  // itself.
  EXPECT_EQ(f.agent().terminal().pinFailure(), failure);
}

TEST(UnlockPIN, NoAnswerLeavesTheRecordAsItWas) {
  Fixture f;
  // A failure yesterday no longer blocks; the terminal is asked again.
  const auto yesterday = todayAt(12, 0, 0) - std::chrono::hours(24);
  f.agent().terminal().setPinFailure(yesterday);
  auto r = f.agent().terminal().unlockPin();
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message().rfind("PIN request failed: Post \"http://127.0.0.1:9/api/pin\": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(f.log(), std::vector<std::string>{"Unlocking security element with PIN..."});
  // Without an answer the terminal has neither accepted nor refused the PIN, so the old record is
  // neither cleared nor replaced by a new one.
  EXPECT_EQ(f.agent().terminal().pinFailure(), yesterday);

  // A request that cannot be built is no refusal either: a terminal that starts without a record
  // still has none afterwards.
  Fixture g([](Config& c) { c.Endpoint = "http://[127.0.0.1/api/invoices"; });
  auto e = g.agent().terminal().unlockPin();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("failed to create PIN request: ", 0), 0u);
  EXPECT_FALSE(g.agent().terminal().pinFailure());
}

// ------------------------------------------------------------------ against zrnsim

using testing::answer;
using testing::delayed;
using testing::dropped;
using testing::SimAnswer;
using testing::SimServer;

// Given both to the simulator and to the configuration, which must agree, and searched for in the
// log by expectHeadersAndSecrets.
constexpr const char* kToken = "zrn-test-bearer-token-0123456789";

// A simulator that demands kToken (and the PIN 1234 unless told otherwise),
// and an Agent with PINCode 1234 and a RequestID that talks to it.
struct SimFixture {
  // The simulator's default PIN matches the one Fixture::configured sets, so unlocking works
  // unless a test changes a side. Tests that pass just the token get a simulator that does not ask
  // for a PIN. `adjust` runs after the endpoint, token and RequestID are set and can override
  // them.
  explicit SimFixture(const std::function<void(Config&)>& adjust = {},
                      std::vector<std::string> simOptions = {"--token", kToken, "--pin", "1234"})
      : sim(std::move(simOptions)), f([&](Config& c) {
          c.Endpoint = sim.endpoint();
          c.BearerToken = kToken;
          c.RequestID = "REQ-1";
          if (adjust) adjust(c);
        }) {}

  // Names no method, so the same helper serves GET /api/status and POST /api/pin.
  void script(const std::string& path, int status, const std::string& body, int count = 1) {
    sim.script(answer("", path, status, body, "", count));
  }

  // Every request carried the token, none a RequestId; the log never shows
  // the token or the PIN.
  void expectHeadersAndSecrets() {
    // The configuration does hold a RequestID, so a missing RequestId header means these requests
    // leave it out on purpose. The check fits tests that keep kToken as their token.
    for (const auto& q : sim.requests()) {
      EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kToken) << q.path;
      EXPECT_FALSE(q.header("RequestId")) << q.path;
    }
    for (const auto& line : f.log()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find("1234"), std::string::npos) << line;
    }
  }

  // The requests in the order received, which lets a test compare the whole exchange, including
  // that nothing more was sent.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& q : sim.requests()) out.push_back(q.method + " " + q.target);
    return out;
  }

  // Must stay declared before `f`, whose configuration needs the address of the simulator already
  // constructed. It is also destroyed after `f`, so the terminal never outlives it.
  SimServer sim;
  Fixture f;
};

TEST(CheckPOSStatusSim, ReadyTerminalAndItsIdentifier) {
  SimFixture s({}, {"--token", kToken});
  ZRN_SIM_OR_SKIP(s.sim);
  auto id = s.f.agent().terminal().status();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "ZRNSIM01");
  EXPECT_EQ(s.f.log(), std::vector<std::string>{"POS terminal ready: ZRNSIM01 (ZRN Simulator)"});
  EXPECT_EQ(s.paths(), std::vector<std::string>{"GET /api/status"});
  s.expectHeadersAndSecrets();

  // With the business unit code blank the serial number takes its place. The simulator keeps this
  // setting, so blanking the serial number as well, further down, leaves no identifier at all, and
  // the check still succeeds.
  s.sim.config({{"businessUnitCode", ""}, {"serialNumber", "ABC"}});
  id = s.f.agent().terminal().status();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "ABC");

  s.sim.config({{"serialNumber", ""}});
  s.f.t.log->clear();
  id = s.f.agent().terminal().status();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "");
  EXPECT_EQ(s.f.log(), std::vector<std::string>{"POS terminal ready:  (ZRN Simulator)"});
}

TEST(CheckPOSStatusSim, NotReady) {
  struct Case {
    int status;
    std::string body;
  };
  // None of these may lead to an unlock. The first two have status 200 but no status object as a
  // body. In the last, 1500 is a text and not a number, so it is no demand for the PIN, and the
  // 401 counts as a refused token.
  const Case cases[] = {
      {200, "not json"},
      {200, "[1]"},
      {503, R"({"message":"busy","statusCode":2400})"},
      // The words in other letter case do not ask for the PIN.
      {400, R"({"message":"pin code is required","statusCode":0})"},
      // A code given as text does not read as an error answer.
      {401, R"({"message":"x","statusCode":"1500"})"},
  };
  SimFixture s({}, {"--token", kToken});
  ZRN_SIM_OR_SKIP(s.sim);
  for (const auto& c : cases) {
    s.f.t.log->clear();
    s.script("/api/status", c.status, c.body);
    auto id = s.f.agent().terminal().status();
    ASSERT_FALSE(id) << c.body;
    EXPECT_EQ(id.error().message(),
              "POS terminal not ready (HTTP " + std::to_string(c.status) + "): " + c.body);
    // A 200 that cannot be understood is not an HTTP failure, so it gets its own kind and reports
    // 0 as its status; the other cases keep theirs.
    EXPECT_EQ(id.error().kind(), c.status == 200 ? ErrorKind::Unreadable : ErrorKind::HttpStatus);
    EXPECT_EQ(id.error().httpStatus(), c.status == 200 ? 0 : c.status);
    // A refused token is named with the setting to fix.
    if (c.status == 401) {
      EXPECT_EQ(s.f.log(), std::vector<std::string>{
                               "WARNING: The terminal refused the bearer token (HTTP 401): check "
                               "[API] BearerToken in " +
                               s.f.agent().config().path()});
    } else {
      EXPECT_TRUE(s.f.log().empty()) << c.body;
    }
  }
  // One request for each case: an unlock or a repeated status request would make the count larger.
  EXPECT_EQ(s.paths().size(), std::size(cases));  // never an unlock
}

TEST(CheckPOSStatusSim, UnlocksWithThePINAndAsksOnceMore) {
  SimFixture s;
  ZRN_SIM_OR_SKIP(s.sim);
  auto id = s.f.agent().terminal().status();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "ZRNSIM01");
  EXPECT_EQ(s.f.log(), (std::vector<std::string>{"POS terminal requires PIN unlock",
                                                 "Unlocking security element with PIN...",
                                                 "Security element unlocked successfully",
                                                 "POS terminal ready after PIN unlock: ZRNSIM01"}));
  EXPECT_EQ(s.paths(),
            (std::vector<std::string>{"GET /api/status", "POST /api/pin", "GET /api/status"}));
  // The second of the three requests is the unlock, between the two status checks.
  const auto pin = s.sim.requests()[1];
  // The PIN is the whole body, as bare text without JSON around it, which is why the type is
  // text/plain.
  EXPECT_EQ(pin.body, "1234");
  EXPECT_EQ(pin.header("Content-Type"), "text/plain");
  s.expectHeadersAndSecrets();
}

TEST(CheckPOSStatusSim, PINDemandedByCodeOrByMessage) {
  // Either sign is enough. The first has the code 1500 and a message that does not mention the
  // PIN; the second has code 0 and the phrase in the middle of a longer message.
  const std::string demands[] = {
      R"({"message":"Unauthorized","statusCode":1500})",
      R"({"message":"Error: PIN code is required before signing","statusCode":0})",
  };
  for (const auto& body : demands) {
    SimFixture s({}, {"--token", kToken});
    ZRN_SIM_OR_SKIP(s.sim);
    // Scripted for one request. The unlock and the repeated status check then get the simulator's
    // own answers, and as it was started without a PIN it reports ready.
    s.script("/api/status", 401, body);
    auto id = s.f.agent().terminal().status();
    ASSERT_TRUE(id) << body << ": " << id.error().message();
    EXPECT_EQ(s.paths(),
              (std::vector<std::string>{"GET /api/status", "POST /api/pin", "GET /api/status"}));
  }
}

TEST(CheckPOSStatusSim, FailuresAroundTheUnlock) {
  {
    // The terminal refuses the PIN.
    SimFixture s([](Config& c) { c.PINCode = "9999"; });
    ZRN_SIM_OR_SKIP(s.sim);
    auto id = s.f.agent().terminal().status();
    ASSERT_FALSE(id);
    // The words appear twice because status() puts its own "PIN unlock failed: " before the error
    // of unlockPin(), which begins the same way.
    EXPECT_EQ(id.error().message(),
              "PIN unlock failed: PIN unlock failed (HTTP 400): Wrong PIN code");
    EXPECT_EQ(s.f.log(),
              (std::vector<std::string>{
                  "POS terminal requires PIN unlock", "Unlocking security element with PIN...",
                  "PIN ERROR (HTTP 400, Code 2100): Wrong PIN code - Will not retry until tomorrow",
                  "WARNING: The terminal refused the PIN: correct [API] PINCode in " +
                      s.f.agent().config().path() +
                      " - the agent tries again as soon as the corrected file is saved"}));
    // The last request is the unlock, so after a refused PIN the status is not asked for again.
    EXPECT_EQ(s.sim.requests().back().body, "9999");
  }
  {
    // No PIN configured: the unlock "succeeds" without a request and the
    // repeat meets the same refusal.
    SimFixture s([](Config& c) { c.PINCode.clear(); });
    ZRN_SIM_OR_SKIP(s.sim);
    auto id = s.f.agent().terminal().status();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "status check failed after PIN unlock (HTTP 400)");
    EXPECT_EQ(s.f.log(), std::vector<std::string>{"POS terminal requires PIN unlock"});
    EXPECT_EQ(s.paths(), (std::vector<std::string>{"GET /api/status", "GET /api/status"}));
  }
  {
    // The repeat gets no answer.
    SimFixture s;
    ZRN_SIM_OR_SKIP(s.sim);
    // The two scripted status answers are used in order: this one starts the unlock, which the
    // simulator accepts by itself, and the dropped one meets the repeat.
    s.script("/api/status", 400, R"({"message":"PIN code is required","statusCode":1500})");
    s.sim.script(dropped("", "/api/status"));
    auto id = s.f.agent().terminal().status();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message().rfind(
                  "status retry failed: Get \"" + s.sim.baseUrl() + "/api/status\": ", 0),
              0u)
        << id.error().message();
  }
  {
    // The repeat is answered, but not with a status; its body is not reported.
    SimFixture s;
    ZRN_SIM_OR_SKIP(s.sim);
    s.script("/api/status", 400, R"({"message":"PIN code is required","statusCode":1500})");
    s.script("/api/status", 200, "garbage");
    auto id = s.f.agent().terminal().status();
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "status check failed after PIN unlock (HTTP 200)");
  }
}

TEST(UnlockPINSim, RefusalBlocksTheRestOfTheDay) {
  SimFixture s([](Config& c) { c.PINCode = "9999"; });
  ZRN_SIM_OR_SKIP(s.sim);
  auto first = s.f.agent().terminal().unlockPin();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "PIN unlock failed (HTTP 400): Wrong PIN code");
  // Ends the test if there is no record, as the next line dereferences it.
  ASSERT_TRUE(s.f.agent().terminal().pinFailure());
  // The moment of refusal is not known beforehand, so the time expected in the log is taken from
  // the record.
  const std::string at = clockTime(platform::toLocalTime(*s.f.agent().terminal().pinFailure()));

  s.f.t.log->clear();
  auto second = s.f.agent().terminal().unlockPin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "PIN unlock failed earlier today, retry tomorrow");
  EXPECT_EQ(s.f.log(), std::vector<std::string>{"PIN unlock failed earlier today at " + at +
                                                " - not retrying until tomorrow to avoid lockout"});
  // Still the one request of the first attempt: the second was turned away before reaching the
  // terminal.
  EXPECT_EQ(s.paths(), std::vector<std::string>{"POST /api/pin"});

  // After local midnight the terminal is asked again.
  s.f.agent().terminal().setPinFailure(todayAt(23, 59, 59) - std::chrono::hours(24));
  // The simulator now accepts the configured 9999, so the same terminal can succeed. The record
  // set above is one second before today's midnight, which shows that a new day lifts the block,
  // however little time has passed.
  s.sim.config({{"pin", "9999"}});
  auto next = s.f.agent().terminal().unlockPin();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(s.f.agent().terminal().pinFailure());
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"POST /api/pin", "POST /api/pin"}));
  s.expectHeadersAndSecrets();
}

TEST(UnlockPINSim, AnswersOtherThan200) {
  struct Case {
    int status;
    std::string body;
    // The text the caller gets; `log` is the line written for the same answer, which adds the
    // terminal's code when its message could be read.
    std::string error;
    std::string log;
  };
  // A body that is no JSON is reported raw. So is one whose message is blank, and its code 2100 is
  // then left out of the log line. The 201 shows that success means 200 alone and not the whole
  // 2xx range.
  const Case cases[] = {
      {500, "<html>down</html>", "PIN unlock failed (HTTP 500): <html>down</html>",
       "PIN ERROR (HTTP 500): <html>down</html> - Will not retry until tomorrow"},
      {400, R"({"message":"","statusCode":2100})",
       R"(PIN unlock failed (HTTP 400): {"message":"","statusCode":2100})",
       R"(PIN ERROR (HTTP 400): {"message":"","statusCode":2100} - Will not retry until tomorrow)"},
      {201, R"({"message":"Created?","statusCode":7})", "PIN unlock failed (HTTP 201): Created?",
       "PIN ERROR (HTTP 201, Code 7): Created? - Will not retry until tomorrow"},
  };
  for (const auto& c : cases) {
    // A new terminal for each case, because the refusal recorded by one would block the next
    // unlock before it sent anything.
    SimFixture s;
    ZRN_SIM_OR_SKIP(s.sim);
    s.script("/api/pin", c.status, c.body);
    auto r = s.f.agent().terminal().unlockPin();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpStatus);
    EXPECT_EQ(r.error().httpStatus(), c.status);
    // A refusal (4xx) names the setting to correct; the terminal's own
    // failure does not.
    std::vector<std::string> log = {"Unlocking security element with PIN...", c.log};
    // Integer division keeps the hundreds: 400 / 100 is 4, while 500 gives 5 and 201 gives 2, so
    // those two expect no hint about the setting.
    if (c.status / 100 == 4) {
      log.push_back("WARNING: The terminal refused the PIN: correct [API] PINCode in " +
                    s.f.agent().config().path() +
                    " - the agent tries again as soon as the corrected file is saved");
    }
    EXPECT_EQ(s.f.log(), log);
    // The record is made for all three, the 500 and the 201 included, although those do not blame
    // the PIN.
    EXPECT_TRUE(s.f.agent().terminal().pinFailure());
  }
}

TEST(UnlockPINSim, Status200IsSuccessWhateverTheBody) {
  SimFixture s;
  ZRN_SIM_OR_SKIP(s.sim);
  // An hour before midnight is yesterday, so this record does not block the unlock, but it is
  // there for the success to clear.
  s.f.agent().terminal().setPinFailure(todayAt(0, 0, 0) - std::chrono::hours(1));
  // The body claims a wrong PIN while the status is 200; the status wins.
  s.script("/api/pin", 200, R"({"message":"Wrong PIN code","statusCode":2100})");
  auto r = s.f.agent().terminal().unlockPin();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(s.f.agent().terminal().pinFailure());
  EXPECT_EQ(s.f.log(), (std::vector<std::string>{"Unlocking security element with PIN...",
                                                 "Security element unlocked successfully"}));
}

TEST(UnlockPINSim, ConcurrentUnlocksDoNotOverlap) {
  SimFixture s;
  ZRN_SIM_OR_SKIP(s.sim);
  // Holds back both answers by 300 ms, so that the two unlocks would meet if nothing kept them
  // apart. Their "Unlocking" lines would then stand next to each other in the log.
  s.sim.script(delayed("POST", "/api/pin", 300, 2));
  // Each thread writes its own result, and they are read after the block, when both threads have
  // ended.
  Result<void> a, b;
  {
    // A jthread joins in its destructor, so the end of this block waits for both unlocks.
    std::jthread one([&] { a = s.f.agent().terminal().unlockPin(); });
    std::jthread two([&] { b = s.f.agent().terminal().unlockPin(); });
  }
  EXPECT_TRUE(a) << a.error().message();
  EXPECT_TRUE(b) << b.error().message();
  // The lock is held across the request: each unlock ends before the next begins.
  EXPECT_EQ(s.f.log(), (std::vector<std::string>{"Unlocking security element with PIN...",
                                                 "Security element unlocked successfully",
                                                 "Unlocking security element with PIN...",
                                                 "Security element unlocked successfully"}));
  EXPECT_EQ(s.paths(), (std::vector<std::string>{"POST /api/pin", "POST /api/pin"}));
}

TEST(UnlockPINSim, CancelledByTheAgentsContext) {
  SimFixture s;
  ZRN_SIM_OR_SKIP(s.sim);
  // Stopped before the first request, so the outcome does not depend on timing.
  s.f.agent().stops().stop();
  auto r = s.f.agent().terminal().unlockPin();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("PIN request failed: ", 0), 0u);
  EXPECT_NE(r.error().message().find("context canceled"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
  // A cancelled request is not a refusal; recording one would block unlocking for the rest of the
  // day.
  EXPECT_FALSE(s.f.agent().terminal().pinFailure());

  // The status request obeys the same stop and keeps the kind Cancelled through its own wrapping.
  auto id = s.f.agent().terminal().status();
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message().find("context canceled"), std::string::npos);
  EXPECT_EQ(id.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

// A status answer that breaks off after its headers is judged by what was
// read, and the failure to read is not reported.
TEST(CheckPOSStatusSim, BodyThatBreaksOffIsUsedAsFarAsRead) {
  SimFixture s({}, {"--token", kToken});
  ZRN_SIM_OR_SKIP(s.sim);
  // Shortens the wait in the cases whose body pauses, which end when this time is up.
  s.f.agent().terminal().setTimeout(std::chrono::milliseconds(1500));
  const std::string ready = R"({"businessUnitCode":"BU\udc00","name":"T1"})";
  for (const auto& broken : testing::brokenBodies(200, ready)) {
    SCOPED_TRACE(broken.name);
    s.sim.script(testing::rawAnswer("GET", "/api/status", broken.pieces, broken.pauseMs));
    auto id = s.f.agent().terminal().status();
    // After a pause the part that was read is no usable status answer, so the check fails and
    // quotes that part. In the other cases the identifier can still be read, and the broken ending
    // goes unmentioned.
    if (broken.pauseMs > 0) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), "POS terminal not ready (HTTP 200): " + broken.read);
      continue;
    }
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, "BU\xEF\xBF\xBD");
  }
}

TEST(CheckPOSStatusSim, TokenWithALineBreakIsNeverSent) {
  SimFixture s([](Config& c) { c.BearerToken = "tok-secret\nX-Injected: 1"; });
  ZRN_SIM_OR_SKIP(s.sim);
  auto id = s.f.agent().terminal().status();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(),
            "failed to create status request: invalid header value for \"Authorization\"");
  // The unlock carries the same Authorization header, so it fails for the same reason, under its
  // own prefix.
  auto unlocked = s.f.agent().terminal().unlockPin();
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().message(),
            "failed to create PIN request: invalid header value for \"Authorization\"");
  // Covers both calls: the bad value is found while the request is being built, before anything
  // goes out.
  EXPECT_TRUE(s.sim.requests().empty());
  for (const auto& line : s.f.log()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  // at() throws on an empty log, so a missing hint fails the test instead of reading past the end.
  EXPECT_NE(s.f.log().at(0).find("[API] BearerToken in config.ini"), std::string::npos);
}

}  // namespace
}  // namespace zrn
