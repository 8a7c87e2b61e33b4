/*
 * Checks how telemetry reports are encoded, hashed and sent over HTTPS, and how the heartbeat and
 * error reporters behave, against a simulated portal. The `Portal` fixture uses the simulator, and
 * its `make` builds a configuration, a captured log and fresh report parts; tests send through
 * these, then compare the requests the simulator recorded and the lines in the log.
 * `PortalDelivery` adds the condition that the HTTP client honours a CA file, so tests that need a
 * report to arrive are skipped elsewhere, while tests of refused or unsent reports use plain
 * `Portal`. The last test drives the reporters through an agent's pipeline instead of calling
 * them.
 */
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/config_store.h"
#include "core/timings.h"
#include "intake/pipeline.h"
#include "platform/http.h"
#include "platform/sysinfo.h"
#include "support/fixtures.h"
#include "support/sim.h"
#include "telemetry/heartbeat_record.h"

namespace zrn {
namespace {

// The portal's answer `status` with `body`, sent after `delayMs`.
testing::SimAnswer slowAnswer(int status, std::string body, int delayMs) {
  auto a = testing::answer("POST", "/api/agent/telemetry", status, std::move(body), "text/plain");
  a.delayMs = delayMs;
  return a;
}

using testing::answer;
using testing::delayed;
using testing::SimAnswer;
using testing::SimRequest;
using testing::SimServer;
using testing::TempDir;

constexpr const char* kToken = "portal-secret-token-0123456789";
// SHA-256 of kToken.
constexpr const char* kTokenHash =
    "ca3476a5e2e8aecc90638ab4e041d3d09faccfe35dee08811252ca19bb3e1987";

// What the portal reports use, without the agent around them; named as
// AgentHost names the same pieces.
class ReportParts {
 public:
  // The configuration comes in as an argument and is stored as an immutable shared snapshot; this
  // class writes no config.ini, it only gives the store a path for one.
  ReportParts(const TempDir& dir, Config config, std::shared_ptr<Logger> logger)
      : config_(dir.join("config.ini"), std::make_shared<const Config>(std::move(config))),
        logger_(std::move(logger)) {}
  ConfigStore& config() { return config_; }
  Logger& logger() { return *logger_; }
  HeartbeatRecord& heartbeat() { return heartbeat_; }
  Timings& timings() { return timings_; }
  // Each call builds a new bundle around the same heartbeat record and timings, so a heartbeat
  // accepted through one bundle is known to the next.
  ReportUses reports() { return {config_, *logger_, heartbeat_, timings_, exit_.get_token()}; }

 private:
  ConfigStore config_;
  const std::shared_ptr<Logger> logger_;
  HeartbeatRecord heartbeat_;
  Timings timings_;
  // Nothing in this class requests a stop, so reports run to their end unless a test puts a token
  // of its own into the bundle.
  std::stop_source exit_;
};
// The log stands beside the host because the host's logger writes into this same object; tests
// read the lines from here.
struct TestReports {
  std::shared_ptr<testing::CapturedLog> log;
  std::unique_ptr<ReportParts> host;
};

// Reports whose portal is zrnsim's HTTPS side, trusting its certificate.
class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    ZRN_SIM_OR_SKIP(sim);
    // The certificate has to be on disk before a report is sent, because the configuration names
    // the CA by path and does not hold its text.
    caFile = dir.join("portal-ca.pem");
    testing::writeFile(caFile, sim.certificatePem());
    make([&](Config& c) {
      c.PortalURL = sim.tlsBaseUrl();
      c.PortalCAFile = caFile;
    });
  }

  // Replaces both the log and the host, so a second call within a test starts with no log lines
  // and no remembered heartbeat. `change` gets a new test configuration, not the previous one: a
  // test that calls this again must set `PortalURL` and `PortalCAFile` itself if it needs them.
  // The token is set first, so `change` could still override it.
  template <typename Change>
  void make(Change change) {
    Config c = testing::testConfig(dir);
    c.BearerToken = kToken;
    change(c);
    t.log = std::make_shared<testing::CapturedLog>();
    t.host = std::make_unique<ReportParts>(dir, std::move(c), testing::loggerInto(t.log));
  }

  // One report with kToken under the configuration in force.
  Result<void> send(const std::string& eventType, const std::string& terminalID,
                    const std::string& message) {
    // Calls the sender directly, so a failure comes back as a result to inspect, without the
    // reporters' log lines or the once-a-day rule.
    return sendTelemetry(*t.host->config().current(), t.host->timings().telemetryTimeout, kToken,
                         eventType, terminalID, message);
  }
  ReportUses portal() { return t.host->reports(); }

  std::vector<SimRequest> reports() {
    // Keeps telemetry requests only, since the pipeline test sends its invoices to the same
    // simulator and those must not be counted as reports.
    std::vector<SimRequest> out;
    for (auto& r : sim.requests()) {
      if (r.path == "/api/agent/telemetry") out.push_back(std::move(r));
    }
    return out;
  }

  bool logMentionsToken() {
    for (const auto& l : t.log->lines()) {
      // A substring search, because the token could turn up inside a longer line such as an error
      // text.
      if (l.find(kToken) != std::string::npos) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the host goes first, then the simulator, and the
  // directory with their files last.
  TempDir dir;
  SimServer sim{{"--tls-port", "0"}};
  std::string caFile;
  TestReports t;
};

// Reports that reach the portal: they need a client that trusts the test
// portal's own certificate authority.
class PortalDelivery : public Portal {
 protected:
  void SetUp() override {
    // The skip returns from this function before the base set-up runs, and the test body is then
    // not run either.
    if (!platform::httpClientHonoursCaFile()) {
      GTEST_SKIP() << "this system's client trusts the system store only, not the test portal's CA";
    }
    Portal::SetUp();
  }
};

TEST(TelemetryBody, CompactWithOptionalKeysLeftOutWhenEmpty) {
  TelemetryRequest r{.MachineFingerprint = "M-1",
                     .BearerTokenHash = "h",
                     .AgentVersion = "1.0.10",
                     .POSTerminalID = "",
                     .EventType = "heartbeat",
                     .Message = ""};
  EXPECT_EQ(encodeTelemetry(r),
            R"({"machineFingerprint":"M-1","bearerTokenHash":"h","agentVersion":"1.0.10",)"
            R"("eventType":"heartbeat"})");
  r.POSTerminalID = "DRYRUN";
  r.Message = "API error (HTTP 500): <a & b>\n";
  EXPECT_EQ(encodeTelemetry(r),
            R"({"machineFingerprint":"M-1","bearerTokenHash":"h","agentVersion":"1.0.10",)"
            R"("posTerminalID":"DRYRUN","eventType":"heartbeat",)"
            R"("message":"API error (HTTP 500): \u003ca \u0026 b\u003e\n"})");
}

TEST(TelemetryHash, LowerCaseHexOfSha256) {
  auto h = hashToken(kToken);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*h, kTokenHash);
  EXPECT_EQ(hashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(PortalDelivery, ReportIsOneCompactPostWithTheTokenHashNeverTheToken) {
  ASSERT_TRUE(send("error", "ZRNSIM01", "API error: boom"));

  // The fingerprint differs from machine to machine, so the expected body is built from the
  // platform's own answer instead of a constant.
  auto id = platform::machineIdentifier();
  ASSERT_TRUE(id) << id.error().message();
  auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].header("Authorization"));
  // Compares the whole body, so an additional, missing or reordered key fails the test, as does
  // any added white space.
  EXPECT_EQ(sent[0].body, R"({"machineFingerprint":")" + *id + R"(","bearerTokenHash":")" +
                              kTokenHash +
                              R"(","agentVersion":"1.0.10","posTerminalID":"ZRNSIM01",)"
                              R"("eventType":"error","message":"API error: boom"})");
  // Checks the shape apart from the value: SHA-256 yields 32 bytes, which makes 64 lower-case hex
  // digits.
  EXPECT_TRUE(std::regex_search(sent[0].body, std::regex(R"("bearerTokenHash":"[0-9a-f]{64}")")));
  EXPECT_EQ(sent[0].body.find(kToken), std::string::npos);
}

TEST_F(Portal, PortalWithoutTrustedCertificateIsRefused) {
  // The test data is found through ZRN_SOURCE_DIR, or relative to the working directory when that
  // is not set.
  const std::string unrelatedCA =
      std::string(std::getenv("ZRN_SOURCE_DIR") ? std::getenv("ZRN_SOURCE_DIR") : ".") +
      "/tests/data/tls/other-ca.pem";
  for (const std::string& ca : {unrelatedCA, std::string()}) {  // another CA; the system store
    make([&](Config& c) {
      c.PortalURL = sim.tlsBaseUrl();
      c.PortalCAFile = ca;
    });
    auto sent = send("heartbeat", "", "Daily heartbeat");
    ASSERT_FALSE(sent) << "trusted with CA file '" << ca << "'";
    // `rfind(prefix, 0) == 0` is a test for "starts with". Only the prefix is compared, since the
    // rest is the HTTP client's own description.
    EXPECT_EQ(sent.error().message().rfind("telemetry request failed: ", 0), 0u)
        << sent.error().message();
  }
  // A failed TLS handshake ends the exchange before any HTTP is sent, so the simulator has
  // recorded nothing after both rounds.
  EXPECT_TRUE(reports().empty());
}

TEST_F(PortalDelivery, RefusalsAndFailuresCarryTheirTexts) {
  // The answers are used in this order. The 201 shows that a success code other than 200 can still
  // count as a failure; the 500 without a body shows the text ending right after the colon and
  // space.
  sim.script({answer("POST", "/api/agent/telemetry", 201, "created"),
              answer("POST", "/api/agent/telemetry", 500)});
  auto r = send("heartbeat", "", "Daily heartbeat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "telemetry failed (HTTP 201): created");
  r = send("heartbeat", "", "Daily heartbeat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "telemetry failed (HTTP 500): ");

  // The limit of 300 ms runs out long before the 5000 ms delay. Changing it after `make` works
  // because `send` reads the timing on each call.
  t.host->timings().telemetryTimeout = std::chrono::milliseconds(300);
  sim.script(delayed("POST", "/api/agent/telemetry", 5000));
  r = send("heartbeat", "", "Daily heartbeat");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("telemetry request failed: ", 0), 0u);
  // Either wording will do, as this part of the text comes from the HTTP client.
  EXPECT_TRUE(r.error().message().find("Client.Timeout exceeded") != std::string::npos ||
              r.error().message().find("timeout") != std::string::npos)
      << r.error().message();
}

TEST_F(Portal, AddressThatIsNotHttpsIsRefusedWithoutSending) {
  // `baseUrl()` is the simulator's plain HTTP side, which is listening: a report sent in spite of
  // the rule would be recorded and fail the last check.
  make([&](Config& c) { c.PortalURL = sim.baseUrl(); });
  auto r = send("error", "", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create telemetry request: the portal address " +
                                     sim.baseUrl() + " is not https");
  logTelemetryState(*t.host->config().current(), t.host->logger());
  EXPECT_EQ(t.log->lines(),
            std::vector<std::string>{"WARNING: Portal address " + sim.baseUrl() +
                                     " is not https - telemetry reports will be refused"});
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(PortalDelivery, TrailingSlashOfTheBaseAddressIsIgnored) {
  make([&](Config& c) {
    c.PortalURL = sim.tlsBaseUrl() + "/";
    c.PortalCAFile = caFile;
  });
  ASSERT_TRUE(send("heartbeat", "", "Daily heartbeat"));
  ASSERT_EQ(reports().size(), 1u);
  // Simply joining the two parts would give "//api/agent/telemetry", so the request target itself
  // is compared.
  EXPECT_EQ(reports()[0].target, "/api/agent/telemetry");
}

TEST_F(PortalDelivery, HeartbeatOncePerLocalDayAndAgainAfterARefusal) {
  // Only one answer is scripted, so the 503 meets the first call and the second gets the
  // simulator's usual, accepting answer.
  sim.script(answer("POST", "/api/agent/telemetry", 503, "down"));
  sendHeartbeatIfNeeded(portal(), "ZRNSIM01");  // refused: not remembered
  EXPECT_FALSE(t.host->heartbeat().last());
  sendHeartbeatIfNeeded(portal(), "ZRNSIM01");  // accepted
  sendHeartbeatIfNeeded(portal(), "ZRNSIM01");  // same day: nothing
  EXPECT_TRUE(t.host->heartbeat().last());
  // Three calls, two requests: the refused one and the accepted one.
  EXPECT_EQ(reports().size(), 2u);
  // The accepted heartbeat adds no line after "Sending...", and the call skipped for the same day
  // logs nothing at all.
  EXPECT_EQ(t.log->lines(), (std::vector<std::string>{
                                "Sending daily heartbeat to portal...",
                                "Failed to send heartbeat: telemetry failed (HTTP 503): down",
                                "Sending daily heartbeat to portal...",
                            }));

  // The last accepted heartbeat on an earlier local day: the next one goes out.
  t.host->heartbeat().set(std::chrono::system_clock::now() - std::chrono::hours(48));
  // The record was set back 48 hours, which is an earlier calendar day in every time zone, even
  // where a clock change makes one day 25 hours long.
  sendHeartbeatIfNeeded(portal(), "ZRNSIM01");
  auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2].body.find(R"("eventType":"heartbeat","message":"Daily heartbeat"})"),
            std::string::npos);
  EXPECT_FALSE(logMentionsToken());
}

TEST_F(PortalDelivery, ErrorReportsHaveNoDailyLimit) {
  sendErrorTelemetry(portal(), "", "API error (HTTP 500): one");
  sendErrorTelemetry(portal(), "", "API error (HTTP 500): two");
  // Scripted after two accepted reports, so that only the third is refused.
  sim.script(answer("POST", "/api/agent/telemetry", 400, "bad"));
  sendErrorTelemetry(portal(), "", "API error (HTTP 500): three");
  auto sent = reports();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].body.find(R"("eventType":"error","message":"API error (HTTP 500): two"})"),
            std::string::npos);
  // The terminal ID was passed empty, so its key is left out of the body.
  EXPECT_EQ(sent[1].body.find("posTerminalID"), std::string::npos);
  // The refusal adds one line, and since the simulator holds exactly three reports, the refused
  // one was not sent again.
  EXPECT_EQ(t.log->lines(), (std::vector<std::string>{
                                "Sending error telemetry to portal...",
                                "Sending error telemetry to portal...",
                                "Sending error telemetry to portal...",
                                "Failed to send error telemetry: telemetry failed (HTTP 400): bad",
                            }));
  EXPECT_FALSE(logMentionsToken());
}

// The end of the process abandons a report in flight instead of waiting for
// the portal's answer: had the report waited, the portal's refusal (which
// comes well within the report's time limit) would be its result and would
// be logged.
TEST_F(PortalDelivery, ReportInFlightIsAbandonedAtTheExitWithoutALogLine) {
  for (const bool heartbeat : {false, true}) {
    SCOPED_TRACE(heartbeat ? "heartbeat" : "error report");
    // Drops the request recorded in the first round; otherwise the wait below would be satisfied
    // at once in the second, before its report was under way.
    sim.reset();
    t.log->clear();
    sim.script(slowAnswer(500, "late", 8000));
    std::stop_source exit;
    ReportUses portal = t.host->reports();
    // Swaps in a token this test can stop, leaving the host's own untouched.
    portal.exit = exit.get_token();
    // Declared after `exit` and `portal`, so if an assertion below leaves the scope early, the
    // thread is joined before the objects it refers to are destroyed.
    std::jthread report([&] {
      if (heartbeat) {
        sendHeartbeatIfNeeded(portal, "ZRNSIM01");
      } else {
        sendErrorTelemetry(portal, "ZRNSIM01", "API error: x");
      }
    });
    // The stop has to come after the report has reached the simulator; an earlier one could end it
    // before sending, and the test would not cover a report in flight.
    ASSERT_TRUE(testing::eventually([&] { return reports().size() == 1; }));
    exit.request_stop();
    // Joining first makes sure the reporter has logged all it is going to log before the lines are
    // compared.
    report.join();
    EXPECT_EQ(t.log->lines(),
              std::vector<std::string>{heartbeat ? "Sending daily heartbeat to portal..."
                                                 : "Sending error telemetry to portal..."});
    // An abandoned heartbeat is not remembered, so the day still counts as having none.
    EXPECT_FALSE(t.host->heartbeat().last());
  }

  // The report's own result says so.
  sim.reset();
  sim.script(slowAnswer(500, "late", 8000));
  std::stop_source exit;
  Result<void> sent;
  std::jthread report([&] {
    // `sent` is written on this thread and read only after the join, so it needs no lock.
    sent = sendTelemetry(*t.host->config().current(), t.host->timings().telemetryTimeout, kToken,
                         "error", "", "x", exit.get_token());
  });
  ASSERT_TRUE(testing::eventually([&] { return reports().size() == 1; }));
  exit.request_stop();
  report.join();
  ASSERT_FALSE(sent);
  // The kind is what sets an abandoned report apart: its text has the same prefix as a time-out or
  // a refused certificate.
  EXPECT_EQ(sent.error().kind(), ErrorKind::Cancelled) << sent.error().message();
  EXPECT_TRUE(sent.error().message().starts_with("telemetry request failed: "))
      << sent.error().message();
}

TEST_F(Portal, NoPortalAddressMeansNoReportsAndOneLineAtStart) {
  make([](Config& c) { c.PortalURL.clear(); });
  logTelemetryState(*t.host->config().current(), t.host->logger());
  sendHeartbeatIfNeeded(portal(), "ZRNSIM01");
  sendErrorTelemetry(portal(), "ZRNSIM01", "API error: x");
  // The exact comparison also proves that both reporters stayed silent: the single line comes from
  // `logTelemetryState`.
  EXPECT_EQ(t.log->lines(), std::vector<std::string>{
                                "Telemetry is off: no portal address configured ([Portal] URL)"});
  EXPECT_TRUE(sim.requests().empty());
}

// The pipeline starts the reports on tasks of their own: a heartbeat after an
// archived invoice, an error report after a failed submission.
TEST_F(PortalDelivery, PipelineReportsSuccessesAndFailedSubmissions) {
  Config config = testing::testConfig(dir);
  config.BearerToken = kToken;
  config.Endpoint = sim.endpoint();
  config.PortalURL = sim.tlsBaseUrl();
  config.PortalCAFile = caFile;
  config.RetryAttempts = 1;
  // This test uses an agent of its own, with the simulator as both terminal and portal; the
  // fixture's host takes no part.
  testing::TestAgent agent = testing::makeTestAgent(dir, config);
  agent.host->timings().readinessPoll = std::chrono::milliseconds(10);
  // Refers into the snapshot held by the store, so it is valid only as long as no other
  // configuration is published.
  const Config& c = *agent.host->config().current();
  for (const auto* d : {&c.WatchDir, &c.ArchiveDir, &c.ErrorDir, &c.ProcessingDir}) {
    std::filesystem::create_directories(*d);
  }
  const std::string inp =
      "K;0;1;;;;;;\r\nS;HLJEB BIJELI 500G;1.20;2;KOM;17;2;0;3870001000012\r\nT;0;2.40\r\n";
  // Waits (bounded) for the n-th report: the tasks run on their own.
  auto awaitReports = [&](size_t n) {
    (void)testing::eventually([&] { return reports().size() >= n; }, std::chrono::seconds(10));
    // Returns what has arrived even after a time-out, so the caller's size check reports the real
    // count, and it fails on surplus reports too.
    return reports();
  };

  testing::writeFile(c.WatchDir + "/K0001.INP", inp);
  agent.host->pipeline().processFile(c.WatchDir + "/K0001.INP");
  auto sent = awaitReports(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("posTerminalID":"ZRNSIM01","eventType":"heartbeat",)"
                              R"("message":"Daily heartbeat"})"),
            std::string::npos)
      << sent[0].body;

  // Only the invoice path is scripted to fail; the portal goes on accepting reports.
  sim.script(
      answer("POST", "/api/invoices", 400, R"({"message":"Bad invoice","statusCode":2000})"));
  testing::writeFile(c.WatchDir + "/K0002.INP", inp);
  agent.host->pipeline().processFile(c.WatchDir + "/K0002.INP");
  // The simulator was not reset, so the heartbeat of the first invoice is still counted and the
  // error report is the second entry.
  sent = awaitReports(2);
  ASSERT_EQ(sent.size(), 2u);
  // "API error" appears twice because the submission's own text, "API error (HTTP 400): Bad
  // invoice", is reported with another "API error: " before it.
  EXPECT_NE(sent[1].body.find(R"("posTerminalID":"ZRNSIM01","eventType":"error",)"
                              R"("message":"API error: API error (HTTP 400): Bad invoice"})"),
            std::string::npos)
      << sent[1].body;
}

}  // namespace
}  // namespace zrn
