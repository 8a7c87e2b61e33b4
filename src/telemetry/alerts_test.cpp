/*
 * Checks when an alert is said, repeated, ended, stored and given up, and also the low-space rule,
 * the run marker, the timing overrides and the request that reaches a portal. The AlertRules tests
 * raise and clear conditions, move a clock by hand and call deliver to run one sending round, then
 * compare what a portal double received with the log and the recorded events. State passes between
 * two Alerts objects only through alerts.json, which is how a restart is played. The last test
 * swaps the double for a simulated HTTPS portal and reads the request bodies.
 */
#include "telemetry/alerts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/events.h"
#include "core/run_marker.h"
#include "core/terminal_hold.h"
#include "core/timefmt.h"
#include "core/timings.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "support/fixtures.h"
#include "support/sim.h"

namespace zrn {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TempDir;
using TimePoint = std::chrono::system_clock::time_point;

std::string at(TimePoint t) { return logDateTime(platform::toLocalTime(t)); }

// The rules, with a clock the test moves and a portal double that records
// what it was sent and can be taken away.
class AlertRules : public ::testing::Test {
 protected:
  AlertRules() {
    Config c = testing::testConfig(dir);
    // The address only has to be non-empty, so that reports are queued and tried. The sender
    // passed in make() takes the place of the request, so nothing connects to it.
    c.PortalURL = "https://127.0.0.1:9";
    config.publish(std::make_shared<const Config>(c));
    make();
  }

  // A new Alerts on the same file: the next start of the agent.
  void make() {
    // The new object is built before the assignment destroys the old one. What a restart is to
    // know must therefore be in alerts.json already when make() is called; anything written by a
    // destructor would come too late.
    alerts = std::make_unique<Alerts>(
        dir.join("alerts.json"), config, *logger, timings,
        [this](const Config&, const std::string& text, std::stop_token) -> Result<void> {
          // Counted before the portal check, so that refused attempts show up in the count as well
          // as accepted ones.
          ++tries;
          if (!portalUp) return fail("telemetry request failed: connection refused");
          sent.push_back(text);
          return {};
        },
        [this] { return now; });
  }
  // A published configuration is const, so a changed copy is published in its place.
  void withoutPortal() {
    Config c = *config.current();
    c.PortalURL.clear();
    config.publish(std::make_shared<const Config>(c));
  }
  // Runs one round and returns everything accepted since the test began, not just this round's
  // reports. Expected sizes in the tests therefore add up, also across make(). The empty stop
  // token means that the round cannot be cancelled.
  std::vector<std::string> delivered() {
    alerts->deliver({});
    return sent;
  }

  // The order of the members matters: config needs dir, logger needs log, and now needs start. The
  // alerts member comes last so that it is destroyed first, while the objects handed to it, and
  // the members its lambdas reach through `this`, still exist.
  TempDir dir;
  std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
  std::shared_ptr<Logger> logger = testing::loggerInto(log);
  ConfigStore config{dir.join("config.ini")};
  Timings timings;
  testing::RecordedEvents events;
  TimePoint start = std::chrono::system_clock::now();
  TimePoint now = start;
  bool portalUp = true;
  int tries = 0;
  std::vector<std::string> sent;
  std::unique_ptr<Alerts> alerts;
};

TEST_F(AlertRules, OncePerConditionPerDayAndAgainWhenItEnds) {
  const std::string what = "Terminal unavailable, sales wait in the inbox: connection refused";
  const std::string alert = "Alert: " + what + " (since " + at(start) + ")";
  // Two raises ten minutes apart must give one report, one log line and one event, all with the
  // same text; the log adds only its WARNING prefix.
  alerts->raise(AlertKind::hold, "", what, start);
  now += 10min;
  alerts->raise(AlertKind::hold, "", what, start);
  EXPECT_EQ(delivered(), std::vector<std::string>{alert});
  EXPECT_EQ(log->lines(), std::vector<std::string>{"WARNING: " + alert});
  EXPECT_EQ(events.of(Event::alertRaised), std::vector<std::string>{alert});

  // Still on the next day: said once more, with the time it began.
  now = start + 24h;
  alerts->raise(AlertKind::hold, "", what, start);
  alerts->raise(AlertKind::hold, "", what, start);
  EXPECT_EQ(delivered(), (std::vector<std::string>{alert, alert}));

  // The condition ends at start + 25 h. The second clear finds nothing on and must add nothing, so
  // the total goes from two to three.
  now += 1h;
  alerts->clear(AlertKind::hold, "");
  alerts->clear(AlertKind::hold, "");
  const std::string ended =
      "Alert ended: " + what + " (since " + at(start) + ", ended " + at(now) + ")";
  EXPECT_EQ(delivered(), (std::vector<std::string>{alert, alert, ended}));
  EXPECT_EQ(log->lines().back(), ended);
  EXPECT_EQ(events.of(Event::alertEnded), std::vector<std::string>{ended});

  // Again the same day: not said, nor its end; the day after, it is.
  now += 1h;
  // Raised two hours after the reminder of start + 24 h, this counts as already said that day. Its
  // end is held back too, since an end without its alert would puzzle the reader; the total stays
  // at three.
  alerts->raise(AlertKind::hold, "", what, now);
  alerts->clear(AlertKind::hold, "");
  EXPECT_EQ(delivered().size(), 3u);
  // The raise at start + 48 h is a new occurrence, so its text names the new beginning and not the
  // first one.
  now = start + 48h;
  alerts->raise(AlertKind::hold, "", what, now);
  EXPECT_EQ(delivered().size(), 4u);
  EXPECT_EQ(sent.back(), "Alert: " + what + " (since " + at(now) + ")");
}

// Each kind and key is a condition of its own.
TEST_F(AlertRules, ConditionsAreToldApartByKindAndKey) {
  // Three conditions from four raises: the third shares its key with the first but has another
  // kind, and the fourth repeats the first exactly.
  alerts->raise(AlertKind::fileLeft, "/e/K1.INP", "K1", start);
  alerts->raise(AlertKind::fileLeft, "/e/K2.INP", "K2", start);
  alerts->raise(AlertKind::lowSpace, "/e/K1.INP", "low", start);
  alerts->raise(AlertKind::fileLeft, "/e/K1.INP", "K1", start);
  EXPECT_EQ(delivered().size(), 3u);
  EXPECT_EQ(alerts->keysOn(AlertKind::fileLeft),
            (std::vector<std::string>{"/e/K1.INP", "/e/K2.INP"}));
  alerts->clear(AlertKind::fileLeft, "/e/K2.INP");
  EXPECT_TRUE(alerts->isOn(AlertKind::fileLeft, "/e/K1.INP"));
  EXPECT_FALSE(alerts->isOn(AlertKind::fileLeft, "/e/K2.INP"));
  // Three alerts and the one end make four. The end carries the text given at the raise, as clear
  // gets only the kind and the key.
  EXPECT_EQ(delivered().size(), 4u);
  EXPECT_TRUE(sent.back().starts_with("Alert ended: K2 (since ")) << sent.back();
}

// The next start knows what was said today, and sends what the portal had
// not taken before the stop.
TEST_F(AlertRules, RestartWithinTheDayDoesNotRepeatAndKeepsWhatWasNotSent) {
  // One report is accepted before the portal goes away and one stays queued, so the restart has
  // both cases to carry over.
  alerts->raise(AlertKind::uncleanStop, "", "did not stop", start);
  EXPECT_EQ(delivered().size(), 1u);
  portalUp = false;
  alerts->raise(AlertKind::lowSpace, "", "little room", start);
  EXPECT_EQ(delivered().size(), 1u);
  EXPECT_EQ(alerts->waiting(), 1u);

  make();
  portalUp = true;
  now += 2h;
  // Raised with a later beginning, as a new run would do. Kind and key decide, not the time, so it
  // is not said again. The low-space report below arrives once although it is both queued and
  // raised again.
  alerts->raise(AlertKind::uncleanStop, "", "did not stop", now);
  alerts->raise(AlertKind::lowSpace, "", "little room", start);
  EXPECT_EQ(delivered(),
            (std::vector<std::string>{"Alert: did not stop (since " + at(start) + ")",
                                      "Alert: little room (since " + at(start) + ")"}));
  // Ended after the restart: the end is said.
  alerts->clear(AlertKind::lowSpace, "");
  EXPECT_EQ(delivered().size(), 3u);
  EXPECT_TRUE(sent.back().starts_with("Alert ended: little room")) << sent.back();
}

TEST_F(AlertRules, WithoutAPortalNothingIsSentButTheLogSaysIt) {
  withoutPortal();
  alerts->raise(AlertKind::dailyCheck, "2027-01-03", "check failed", start);
  alerts->clear(AlertKind::dailyCheck, "2027-01-03");
  alerts->deliver({});
  // Zero tries and an empty queue show that the reports were never set aside for a portal that
  // might be configured later.
  EXPECT_EQ(tries, 0);
  EXPECT_EQ(alerts->waiting(), 0u);
  ASSERT_EQ(log->lines().size(), 2u);
  EXPECT_EQ(log->lines()[0], "WARNING: Alert: check failed (since " + at(start) + ")");
  EXPECT_TRUE(log->lines()[1].starts_with("Alert ended: check failed")) << log->lines()[1];
}

// A portal that is away: each round tries the oldest report once and stops
// there; the failure is logged once; a report is given up a day after it
// arose, with a line that says so.
TEST_F(AlertRules, PortalAwayIsRetriedInOrderAtEachRoundForADay) {
  portalUp = false;
  alerts->raise(AlertKind::hold, "", "first", start);
  alerts->raise(AlertKind::lowSpace, "", "second", start);
  // Two reports wait through three rounds. Trying both each time would give six tries; stopping at
  // the first failure gives three.
  for (int round = 0; round < 3; ++round) {
    now += 1min;
    alerts->deliver({});
  }
  EXPECT_EQ(tries, 3);
  int failures = 0;
  for (const auto& l : log->lines()) failures += l.starts_with("Failed to send alert to portal");
  EXPECT_EQ(failures, 1);

  portalUp = true;
  EXPECT_EQ(delivered(), (std::vector<std::string>{"Alert: first (since " + at(start) + ")",
                                                   "Alert: second (since " + at(start) + ")"}));

  portalUp = false;
  // The end is reported at start + 3 min and cannot be sent. Moving the clock by 24 h makes it
  // exactly a day old at the next round, which drops it. That same round makes the reminder for
  // the condition still on, without another raise.
  alerts->clear(AlertKind::hold, "");
  now += 24h;
  alerts->deliver({});
  EXPECT_EQ(alerts->waiting(), 1u);  // the reminder of the second, made now
  EXPECT_TRUE(
      log->contains("WARNING: Alert not delivered to the portal: Alert ended: first (since " +
                    at(start) + ", ended " + at(start + 3min) + ")"));
}

TEST_F(AlertRules, WaitingReportsAreBounded) {
  portalUp = false;
  // Five more than fit are queued, and the oldest go first: files 0 to 4 are dropped and file 5
  // leads. The blank after the 5 in the last check keeps "file 50" from matching.
  for (size_t i = 0; i < Alerts::kMaxWaiting + 5; ++i) {
    alerts->raise(AlertKind::fileLeft, std::to_string(i), "file " + std::to_string(i), start);
  }
  EXPECT_EQ(alerts->waiting(), Alerts::kMaxWaiting);
  portalUp = true;
  auto all = delivered();
  ASSERT_EQ(all.size(), Alerts::kMaxWaiting);
  EXPECT_TRUE(all.front().starts_with("Alert: file 5 ")) << all.front();
}

TEST_F(AlertRules, AnUnreadableFileIsAFreshStart) {
  // The constructor has made an Alerts already, so the damaged file takes effect only with the
  // make() that follows. The alert must still be sent.
  testing::writeFile(dir.join("alerts.json"), "{not json");
  make();
  alerts->raise(AlertKind::hold, "", "held", start);
  EXPECT_EQ(delivered().size(), 1u);
}

// Either limit is enough, and both are strict: 4 GB of 100 GB is low by share although above 1 GB,
// while exactly 1 GB or exactly 5 % is not. A total of zero gives no text, as no share can be
// worked out from it.
TEST(LowSpaceRule, UnderOneGigabyteOrFivePercent) {
  constexpr uint64_t GB = uint64_t(1) << 30;
  const struct {
    uint64_t available, total;
    bool low;
  } cases[] = {
      {2 * GB, 10 * GB, false},        // 20 %
      {GB - 1, 10 * GB, true},         // under 1 GB
      {GB, 10 * GB, false},            // exactly 1 GB, 10 %
      {4 * GB, 100 * GB, true},        // 4 %
      {5 * GB, 100 * GB, false},       // exactly 5 %
      {512u << 20, 512u << 20, true},  // a small volume, all free: still under 1 GB
      {0, 0, false},                   // no size known
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.available) + " of " + std::to_string(c.total));
    EXPECT_EQ(lowSpaceText("/a", {c.available, c.total}).has_value(), c.low);
  }
  // Half a gigabyte of 200 GB is 0.25 %, which the text shows as 0.2 %. The free room is given in
  // MB and the total in GB.
  EXPECT_EQ(lowSpaceText("/srv/Archive", {GB / 2, 200 * GB}),
            "Little disk space left for the archive (/srv/Archive): 512 MB free of 200.0 GB "
            "(0.2 %)");
}

// What the watch sees for itself: the hold past AlertAfterMinutes, the
// archive's room, a file left for a person that has left the error folder.
TEST_F(AlertRules, TheWatchLooksAtTheHoldTheRoomAndTheFilesLeft) {
  TerminalHold hold;
  platform::VolumeSpace space{100u << 20, uint64_t(100) << 30};
  // The look is built before the hold begins and the lambda captures by reference, so later
  // changes to `hold` and `space` are what the next look must see.
  AlertLook look{.hold = hold, .space = [&](const std::string&) -> Result<platform::VolumeSpace> {
                   return space;
                 }};
  Config c = *config.current();
  c.AlertAfterMinutes = 30;
  // With 30 minutes configured the hold becomes an alert after 30 s: at 29 s it is still off, at
  // 30 s it is on. Low space has no such delay, and 100 MB free raises it at the first look.
  timings.alertMinute = 1s;  // a minute of the setting is a second here

  hold.begin("POS terminal not ready: connection refused", "the terminal does not answer", start);
  now = start + 29s;
  lookAtConditions(*alerts, look, c, timings, now);
  EXPECT_FALSE(alerts->isOn(AlertKind::hold, ""));
  EXPECT_TRUE(alerts->isOn(AlertKind::lowSpace, ""));
  now = start + 30s;
  lookAtConditions(*alerts, look, c, timings, now);
  EXPECT_TRUE(alerts->isOn(AlertKind::hold, ""));
  EXPECT_EQ(delivered().back(),
            "Alert: Terminal unavailable, sales wait in the inbox: the terminal does not answer "
            "(POS terminal not ready: connection refused) (since " +
                at(start) + ")");

  (void)hold.end();
  // Now 50 GB of 100 GB are free, clear of both limits, so the next look ends the low-space alert
  // along with the hold.
  space.available = 50ull << 30;
  const std::string file = dir.join("K0042.INP");
  testing::writeFile(file, "K;0;1;;;;;;\r\n");
  // Here the test raises the alert itself; the watch only ends it, once the file is no longer at
  // the path used as the key.
  alerts->raise(AlertKind::fileLeft, file, fileLeftText(file, "why"), now);
  lookAtConditions(*alerts, look, c, timings, now);
  EXPECT_FALSE(alerts->isOn(AlertKind::hold, ""));
  EXPECT_FALSE(alerts->isOn(AlertKind::lowSpace, ""));
  EXPECT_TRUE(alerts->isOn(AlertKind::fileLeft, file));
  std::filesystem::remove(platform::pathFromUtf8(file));
  lookAtConditions(*alerts, look, c, timings, now);
  EXPECT_FALSE(alerts->isOn(AlertKind::fileLeft, file));
  EXPECT_EQ(delivered().size(), 6u);  // low space, hold, file; their three ends
}

TEST(RunMarker, SaysWhetherThePreviousRunStopped) {
  TempDir dir;
  const std::string path = dir.join(kRunMarkerName);
  EXPECT_FALSE(readRunMarker(path));  // a first start
  const auto started = std::chrono::system_clock::now() - 1h;
  ASSERT_TRUE(markRunStarted(path, started));
  auto run = readRunMarker(path);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->stopped);
  // Compared in whole seconds, so the marker need not keep the fraction of the start time.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(run->started),
            std::chrono::floor<std::chrono::seconds>(started));
  ASSERT_TRUE(markRunStopped(path, started, std::chrono::system_clock::now()));
  run = readRunMarker(path);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->stopped);
  testing::writeFile(path, "stopped 2027-01-01T10:00:00Z\n");  // no start named
  EXPECT_FALSE(readRunMarker(path));
}

TEST(TimingOverrides, SetOnlyTheNamedConstantsFromWholeMilliseconds) {
  Timings t;
  // Good and bad entries are mixed on purpose: a value that is no number, a negative one, and a
  // word without a value must leave the defaults alone and not stop the entries after them.
  // statusRefresh, set after the negative value, shows this.
  applyTimingOverrides(t,
                       "alertMinute=200,alertPeriod=50,holdProbeFirst=x,readinessPoll=1,"
                       "holdProbeMax=-5,statusRefresh=300,nonsense");
  EXPECT_EQ(t.alertMinute, 200ms);
  EXPECT_EQ(t.alertPeriod, 50ms);
  EXPECT_EQ(t.holdProbeFirst, Timings{}.holdProbeFirst);
  EXPECT_EQ(t.readinessPoll, Timings{}.readinessPoll);
  EXPECT_EQ(t.holdProbeMax, Timings{}.holdProbeMax);
  EXPECT_EQ(t.statusRefresh, 300ms);
}

// The real portal request, to a portal on 127.0.0.1 (zrnsim's HTTPS side):
// each alert once, and its end, as the error report's body.
TEST(AlertsToThePortal, EachAlertOnceAndItsEndAsErrorReports) {
  if (!platform::httpClientHonoursCaFile()) {
    GTEST_SKIP() << "this system's client trusts the system store only, not the test portal's CA";
  }
  // Port 0 lets the system pick a free port, so the address is known only from the running server.
  testing::SimServer portal({"--tls-port", "0"});
  ZRN_SIM_OR_SKIP(portal);
  TempDir dir;
  testing::writeFile(dir.join("ca.pem"), portal.certificatePem());
  Config c = testing::testConfig(dir);
  c.PortalURL = portal.tlsBaseUrl();
  c.PortalCAFile = dir.join("ca.pem");
  ConfigStore config(dir.join("config.ini"), std::make_shared<const Config>(c));
  auto log = std::make_shared<CapturedLog>();
  auto logger = testing::loggerInto(log);
  Timings timings;
  auto reports = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : portal.requests()) {
      if (r.path == "/api/agent/telemetry") bodies.push_back(r.body);
    }
    return bodies;
  };

  const auto since = std::chrono::system_clock::now();
  {
    // No sender or clock is passed, so this object uses its own. The braces end its life before
    // the second object opens the same file.
    Alerts alerts(dir.join("alerts.json"), config, *logger, timings);
    alerts.raise(AlertKind::hold, "", "Terminal away", since);
    alerts.raise(AlertKind::hold, "", "Terminal away", since);
    alerts.deliver({});
  }
  {
    Alerts again(dir.join("alerts.json"), config, *logger, timings);  // a restart
    again.raise(AlertKind::hold, "", "Terminal away", since);
    again.deliver({});
    again.clear(AlertKind::hold, "");
    again.deliver({});
  }
  auto bodies = reports();
  ASSERT_EQ(bodies.size(), 2u) << log->lines().size();
  // The raw literal ends right after "since ", where its closing bracket and quote stand. The
  // match relies on encodeTelemetry writing eventType directly before message, and message last.
  EXPECT_NE(bodies[0].find(R"("eventType":"error","message":"Alert: Terminal away (since )" +
                           at(since) + ")\"}"),
            std::string::npos)
      << bodies[0];
  EXPECT_NE(bodies[1].find(R"("eventType":"error","message":"Alert ended: Terminal away (since )"),
            std::string::npos)
      << bodies[1];
  EXPECT_EQ(bodies[0].find("test-token"), std::string::npos);

  // Without an address: nothing reaches the portal.
  c.PortalURL.clear();
  config.publish(std::make_shared<const Config>(c));
  // A file of its own keeps the earlier alerts out of this check. The count of two reports must
  // not change, while the log still gets the warning.
  Alerts silent(dir.join("alerts2.json"), config, *logger, timings);
  silent.raise(AlertKind::lowSpace, "", "Little room", since);
  silent.deliver({});
  EXPECT_EQ(reports().size(), 2u);
  EXPECT_TRUE(log->contains("WARNING: Alert: Little room (since " + at(since) + ")"));
}

}  // namespace
}  // namespace zrn
