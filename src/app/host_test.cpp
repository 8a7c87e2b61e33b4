/*
 * Runs a test agent through start, work and stop, and judges it by what it leaves behind: log
 * lines, status.json, recorded events and files on disk. The fixture owns a temporary folder, a
 * configuration and an agent built on both. Each test changes settings and places files before
 * start, which returns at once while the work goes on in background tasks. The tests therefore
 * poll for a log line or a request before checking results, and call stop before the final checks
 * that need a finished agent.
 */
#include "app/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/events.h"
#include "core/timefmt.h"
#include "core/version.h"
#include "intake/archive_reader.h"
#include "platform/clock.h"
#include "support/fixtures.h"
#include "support/samples.h"
#include "support/sim.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Members are built in declaration order, so dir must stay ahead of cfg and cfg ahead of t.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { agent().timings().readinessPoll = 10ms; }
  // The agent gets a copy of cfg, so later edits to cfg reach it only through another call.
  void publish() { agent().config().publish(std::make_shared<const Config>(cfg)); }
  AgentHost& agent() { return *t.host; }
  bool waitForLine(const std::string& line) {
    return testing::eventually([&] { return t.log->contains(line); }, 10s);
  }
  // The offset 11 is the length of the searched key with its opening quote. With the key at 0 and
  // the value running, the closing quote is at 18 and 18 - 0 - 11 gives 7 characters. Without the
  // key the result is empty.
  std::string statusWord() {
    std::string s = testing::readFile(dir.join("status.json"));
    auto at = s.find("\"status\": \"");
    return at == std::string::npos ? "" : s.substr(at + 11, s.find('"', at + 11) - at - 11);
  }
  // Gives the first line with this prefix. SIZE_MAX, for none, is above any real index, so a
  // missing left-hand line fails an EXPECT_LT.
  size_t indexOf(const std::string& prefix) {
    auto lines = t.log->lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) return i;
    }
    return SIZE_MAX;
  }

  TempDir dir;
  Config cfg = testing::testConfig(dir);
  testing::TestAgent t = testing::makeTestAgent(dir, cfg);
};

TEST_F(Lifecycle, StartRunsTheWorkersInOrderAndStopEndsThem) {
  cfg.LogFilePath = dir.join("Logs/agent.log");
  publish();
  fs::create_directories(cfg.ProcessingDir);
  // Must lie there before start, because recovery runs once, ahead of the folder monitoring.
  testing::writeFile(cfg.ProcessingDir + "/left.INP", "S\n");

  testing::RecordedEvents events;
  agent().start();
  // The status is set to running before this line is logged, so the next check needs no polling.
  // The started event comes after it and has to be waited for.
  ASSERT_TRUE(waitForLine("Agent is running"));
  EXPECT_EQ(statusWord(), "running");
  const std::string name = std::string("Kavrena v") + kVersion;
  // The file left in processing may be filed as an error meanwhile (its own
  // entry): only the start and stop entries are counted here.
  EXPECT_TRUE(testing::eventually([&] { return !events.of(Event::started).empty(); }));
  EXPECT_EQ(events.of(Event::started), std::vector<std::string>{name + " started"});
  for (auto* d : {&cfg.WatchDir, &cfg.ArchiveDir, &cfg.ErrorDir, &cfg.ProcessingDir}) {
    EXPECT_TRUE(fs::is_directory(*d)) << *d;
  }
  EXPECT_TRUE(fs::is_directory(dir.join("Logs")));
  EXPECT_EQ(indexOf("Kavrena v1.0.10 starting..."), 0u);
  EXPECT_LT(indexOf("Recovering 1 files from processing directory"),
            indexOf("Monitoring directory: "));
  EXPECT_LT(indexOf("Recovering 1 files"), indexOf("Found 1 existing files to process"));
  EXPECT_LT(indexOf("Monitoring directory: "), indexOf("Agent is running"));

  agent().stop();
  auto lines = t.log->lines();
  auto stopping = indexOf("Service stopping...");
  ASSERT_NE(stopping, SIZE_MAX);
  // This line is logged before the workers are joined, so its being last also shows that no worker
  // logged anything during the join.
  EXPECT_EQ(lines.back(), "All processing completed");
  EXPECT_EQ(statusWord(), "stopped");
  EXPECT_EQ(agent().pipeline().filesInFlight(), 0);
  EXPECT_EQ(events.of(Event::started), std::vector<std::string>{name + " started"});
  EXPECT_EQ(events.of(Event::stopped), std::vector<std::string>{name + " stopped"});
}

TEST_F(Lifecycle, UncreatableFoldersAreWarnedAboutAndTheStartGoesOn) {
  cfg.ArchiveDir = "";
  // A plain file in the parent's place makes creating the folder below it fail.
  testing::writeFile(dir.join("file"), "");
  cfg.ErrorDir = dir.join("file/Error");
  publish();
  agent().start();
  ASSERT_TRUE(waitForLine("Agent is running"));
  EXPECT_TRUE(
      t.log->contains("Warning: Failed to create directory : mkdir : no such file or directory"));
  EXPECT_EQ(indexOf("Warning: Failed to create directory " + cfg.ErrorDir + ": "), 2u);
  agent().stop();
}

// A submission that the terminal takes seconds to answer outlasts a short
// stop wait: the stop gives up waiting, abandons it and says so.
TEST_F(Lifecycle, StopGivesUpWaitingAfterTheStopWait) {
  testing::SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  sim.script(testing::delayed("POST", "/api/invoices", 3000));
  cfg.Endpoint = sim.endpoint();
  // With no startup scan, waiting.INP, written before the start, is left in the inbox, while
  // slow.INP arrives under a running watcher.
  cfg.ProcessOnStartup = false;
  publish();
  fs::create_directories(cfg.WatchDir);
  testing::writeFile(cfg.WatchDir + "/waiting.INP", testing::kSale);
  agent().timings().stopWait = 100ms;
  agent().start();
  ASSERT_TRUE(waitForLine("Agent is running"));
  EXPECT_FALSE(t.log->contains("Found 1 existing files to process"));
  testing::writeFile(cfg.WatchDir + "/slow.INP", testing::kSale);
  // Stopping before the POST has reached the simulator could find nothing in flight, and then no
  // timeout would occur.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& r : sim.requests()) {
      if (r.method == "POST") return true;
    }
    return false;
  }));
  agent().stop();
  auto lines = t.log->lines();
  // Searched for anywhere in the log, since abandoning the submission may log more lines after it.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Timeout waiting for processing to complete"),
            lines.end());
  EXPECT_EQ(statusWord(), "stopped");
  EXPECT_TRUE(fs::exists(fs::path(cfg.WatchDir) / "waiting.INP"));
  // The abandoned submission's file stays for the next start, with its
  // record.
  EXPECT_TRUE(fs::exists(fs::path(cfg.ProcessingDir) / "slow.INP"));
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

// The running agent checks, at its start, the days before today that have
// sales and no report; a terminal that does not answer leaves the day for
// later, and says so in the log, in status.json and on the board.
TEST_F(Lifecycle, StartChecksTheDaysNotCheckedAndPublishesTheVerdict) {
  // Two steps back from today: on the 10th this names the folder of the 8th.
  const std::string day = previousDay(previousDay(dayFolderName(platform::localNow())));
  const std::string folder = cfg.ArchiveDir + "/" + day;
  fs::create_directories(folder);
  testing::writeFile(folder + "/K0001.INP", testing::kSale);
  // The stored answer supplies the invoice number and the 4.25 that the expected warning quotes.
  testing::writeFile(folder + "/K0001.INP.response.json",
                     R"({"invoiceNumber": "ZRN0SIM1-ZRN0SIM1-5", "totalAmount": 4.25})");
  agent().timings().checkLookupGap = 1ms;
  std::vector<DayCheckVerdict> told;
  std::mutex mu;
  // Subscribed before start so that the first verdict is not missed; the mutex guards told against
  // a callback on another thread.
  agent().dayChecks().subscribe([&](const DayCheckVerdict& v) {
    std::lock_guard lock(mu);
    told.push_back(v);
  });
  agent().start();
  ASSERT_TRUE(testing::eventually(
      [&] {
        return indexOf("WARNING: Daily check of " + day +
                       ": 1 sale, 4.25 — not checked: the "
                       "terminal did not answer for invoice ZRN0SIM1-ZRN0SIM1-5") != SIZE_MAX;
      },
      10s))
      << ::testing::PrintToString(t.log->lines());
  // Read without polling, so the test relies on status.json being written before the warning is
  // logged.
  const std::string status = testing::readFile(dir.join("status.json"));
  EXPECT_NE(status.find("\"last_check_day\": \"" + day + "\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"last_check_ok\": false"), std::string::npos);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].complete);
  }
  // An incomplete check leaves a progress file and no report, so the day still counts as
  // unchecked.
  EXPECT_FALSE(fs::exists(dayReportPath(cfg, day)));
  EXPECT_TRUE(fs::exists(dir.join("Reports/check-" + day + ".progress")));
  // The installer's alert for the day, logged also without a portal.
  EXPECT_TRUE(testing::eventually([&] {
    return indexOf("WARNING: Alert: Daily check: ") != SIZE_MAX;
  })) << ::testing::PrintToString(t.log->lines());
  agent().stop();
}

}  // namespace
}  // namespace zrn
