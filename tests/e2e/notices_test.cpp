// What the real zrnagent binary (ZRNAGENT) tells the shop's people, in the
// log, in status.json and on the shop's page, when something around it goes
// wrong: a terminal switched off and on again (zrnsim, ZRNSIM, on
// 127.0.0.1), an inbox removed or renamed under it, an archive folder it
// cannot make.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/page_client.h"
#include "support/samples.h"
#include "support/sim.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::kSale;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

fs::path p(const std::string& s) { return platform::pathFromUtf8(s); }

class NoticesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = testing::installAgent(dir);
    if (exe.empty()) GTEST_SKIP() << "ZRNAGENT names no zrnagent binary";
    ZRN_SIM_OR_SKIP(sim);
    port = testing::freeLoopbackPort();
  }
  void TearDown() override {
    if (agent) {
      agent->kill();
      agent->waitFor(10s);
    }
  }
  // `extra`: more lines of the [Service] section.
  void writeConfig(const std::string& extra, const std::string& archive = "") {
    testing::saveByRename(
        dir.join("config.ini"),
        fmt::format("[Paths]\nWatchDir=`{}`\nArchiveDir=`{}`\nErrorDir=`{}`\nProcessingDir=`{}`\n"
                    "[API]\nEndpoint={}\nBearerToken=notices-e2e-token\nTimeout=5\n"
                    "[Logging]\nFilePath=`{}`\nConsole=no\n"
                    "[Web]\nListen=127.0.0.1:{}\n"
                    "[Service]\n{}\n",
                    dir.join("Inbox"), archive.empty() ? dir.join("Archive") : archive,
                    dir.join("Error"), dir.join("Processing"), sim.endpoint(),
                    dir.join("agent.log"), port, extra));
  }
  void start() {
    auto spawned = platform::Process::spawn(exe, {}, {{}, dir.path()});
    ASSERT_TRUE(spawned) << spawned.error().message();
    agent = std::move(*spawned);
    ASSERT_TRUE(waitForLog("Agent is running")) << log();
    ASSERT_TRUE(waitForLog("Shop page at")) << log();
  }
  std::string log() const { return readFile(dir.join("agent.log")); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return testing::eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  size_t count(const std::string& text) const { return testing::countIn(log(), text); }
  Json status() const {
    return Json::parse(readFile(dir.join("status.json")), nullptr, /*allow_exceptions=*/false);
  }
  Json pageState() {
    auto r = testing::pageGet(port, "/api/state");
    return Json::parse(r.body, nullptr, false);
  }
  std::string pageToken() {
    const std::string html = testing::pageGet(port, "/").body;
    const std::string mark = "name=\"page-token\" content=\"";
    auto at = html.find(mark);
    return at == std::string::npos ? "" : html.substr(at + mark.size(), 64);
  }
  void drop(const std::string& name, const std::string& content = kSale) {
    writeFile(dir.join(name + ".part"), content);
    fs::rename(p(dir.join(name + ".part")), p(dir.join("Inbox/" + name)));
  }
  std::string archived(const std::string& name) const {
    return dir.join("Archive/" + dayFolderName(platform::localNow()) + "/" + name);
  }
  bool isArchived(const std::string& name, std::chrono::milliseconds limit = 30s) {
    return testing::eventually([&] { return fs::exists(p(archived(name))); }, limit);
  }
  std::string terminalAddress() const { return fmt::format("127.0.0.1:{}", sim.port()); }

  testing::SimServer sim;
  TempDir dir;
  std::string exe;
  uint16_t port = 0;
  std::unique_ptr<platform::Process> agent;
};

// A terminal switched off holds the sales, the page and status.json say so
// in plain words beside the terminal's own, and once it is back the agent
// resumes within the probe's longest pause (15 s), also after a long
// outage. The probe pauses 5, 10, then 15 s: its looks fall 5, 15, 30 and
// 45 s into the hold, so a terminal back 36 s into it is found at the look
// 45 s in (pauses doubling on to a minute would look next 75 s in).
TEST_F(NoticesE2E, ATerminalBackAfterALongOutageIsFoundWithinFifteenSeconds) {
  writeConfig("HoldWhenTerminalUnavailable=yes\nPollInterval=3600");
  start();
  sim.switchOff();
  drop("H0001.INP");
  ASSERT_TRUE(waitForLog("Terminal unavailable - holding new files in the inbox: ")) << log();
  const auto heldAt = std::chrono::steady_clock::now();

  const std::string words = "the terminal does not answer at " + terminalAddress();
  Json s;
  ASSERT_TRUE(testing::eventually([&] {
    s = status();
    return s.value("terminal_hold", false);
  })) << readFile(dir.join("status.json"));
  EXPECT_EQ(s.value("terminal_hold_reason", ""), words) << s.dump(2);
  EXPECT_NE(s.value("terminal_hold_cause", "").find("connection refused"), std::string::npos)
      << s.dump(2);
  Json state = pageState();
  EXPECT_EQ(state["agent"]["terminal"].value("reason", ""), words) << state.dump(2);
  EXPECT_NE(state["agent"]["terminal"].value("cause", "").find("connection refused"),
            std::string::npos);

  std::this_thread::sleep_until(heldAt + 36s);
  ASSERT_TRUE(sim.switchOn());
  const auto backAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForLog("Terminal ready again - taking 1 waiting files", 60s)) << log();
  const auto waited = std::chrono::steady_clock::now() - backAt;
  EXPECT_LT(waited, 25s) << "the terminal was back for "
                         << std::chrono::duration_cast<std::chrono::seconds>(waited).count()
                         << " s before the agent resumed\n"
                         << log();
  EXPECT_TRUE(isArchived("H0001.INP")) << log();
  EXPECT_TRUE(testing::eventually([&] { return status()["terminal_hold_reason"].is_null(); }));
}

// "Check now" is an action of the page: refused without the page's token,
// refused while nothing is held, and while the terminal is held it makes the
// probe look at once, long before its next pause ends. It only wakes the
// probe: the page answers at once, the terminal request runs elsewhere.
TEST_F(NoticesE2E, CheckNowLooksAtTheTerminalAtOnce) {
  writeConfig("HoldWhenTerminalUnavailable=yes\nPollInterval=3600");
  start();
  const std::string token = pageToken();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(testing::pagePost(port, "/api/check-now", "", "").status, 403);
  auto idle = testing::pagePost(port, "/api/check-now", "", token);
  EXPECT_EQ(idle.status, 409);
  EXPECT_EQ(idle.body, "The terminal is not held: nothing to check.\n");

  sim.switchOff();
  drop("C0001.INP");
  ASSERT_TRUE(waitForLog("Terminal unavailable - holding new files in the inbox: ")) << log();
  const auto heldAt = std::chrono::steady_clock::now();
  // Past the looks 5 and 15 s into the hold: the next comes 30 s in.
  std::this_thread::sleep_until(heldAt + 17s);
  ASSERT_TRUE(sim.switchOn());
  const auto askedAt = std::chrono::steady_clock::now();
  auto asked = testing::pagePost(port, "/api/check-now", "", token);
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, "Asking the terminal now.\n");
  ASSERT_TRUE(waitForLog("Terminal ready again - taking 1 waiting files", 60s)) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - askedAt, 8s)
      << "the look waited for the probe's own pause\n"
      << log();
  EXPECT_TRUE(isArchived("C0001.INP")) << log();
}

// An inbox renamed away or removed under the running agent is a WARNING
// (once), shown in status.json and on the page; a folder back under its
// name is watched again: the sales put into it while it was away are taken
// when it is back, and a sale dropped afterwards is taken at once, not at
// the periodic scan (an hour away here).
TEST_F(NoticesE2E, AnInboxThatGoesIsSaidAndWatchedAgainWhenBack) {
  writeConfig("PollInterval=3600");
  start();
  drop("W0001.INP");
  ASSERT_TRUE(isArchived("W0001.INP")) << log();

  const std::string inbox = dir.join("Inbox");
  const std::string gone = fmt::format(
      "WARNING: The inbox {} has gone (removed or renamed) - sales cannot arrive until a folder "
      "of that name is there again",
      inbox);
  const std::string back = fmt::format("The inbox {} is back - watching it again", inbox);
  auto missing = [&](const Json& folders) {
    return folders.is_array() && folders.size() == 1 && folders[0] == inbox;
  };

  // Renamed away: a sale put there waits, and is taken when it is back.
  fs::rename(p(inbox), p(inbox + ".away"));
  ASSERT_TRUE(waitForLog(gone, 10s)) << log();
  EXPECT_TRUE(testing::eventually([&] { return missing(status()["missing_folders"]); }))
      << readFile(dir.join("status.json"));
  EXPECT_TRUE(missing(pageState()["agent"]["missingFolders"])) << pageState().dump(2);
  writeFile(inbox + ".away/W0002.INP", kSale);
  std::this_thread::sleep_for(2500ms);  // a few of the agent's looks at the folder
  EXPECT_EQ(count(gone), 1u) << log();
  fs::rename(p(inbox + ".away"), p(inbox));
  ASSERT_TRUE(waitForLog(back, 10s)) << log();
  EXPECT_TRUE(testing::eventually([&] { return status()["missing_folders"].empty(); }))
      << readFile(dir.join("status.json"));
  EXPECT_TRUE(pageState()["agent"]["missingFolders"].empty());
  EXPECT_TRUE(isArchived("W0002.INP", 20s)) << log();
  // The installer's alert: once, and its end (logged also without a portal).
  const std::string alert = "WARNING: Alert: The watched inbox " + inbox + " is gone";
  EXPECT_TRUE(waitForLog("Alert ended: The watched inbox " + inbox, 10s)) << log();
  EXPECT_EQ(count(alert), 1u) << log();
  drop("W0003.INP");
  EXPECT_TRUE(isArchived("W0003.INP", 20s)) << "taken only by a scan\n" << log();

  // Removed, and made again.
  std::error_code ec;
  fs::remove_all(p(inbox), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Wine keeps a removed folder in place while a handle to it is open (the
  // agent's watch): it is never gone there.
  if (fs::exists(p(inbox))) GTEST_SKIP() << "the removed inbox stays while it is watched";
  ASSERT_TRUE(testing::eventually([&] { return count(gone) == 2; }, 10s)) << log();
  EXPECT_TRUE(testing::eventually([&] { return missing(status()["missing_folders"]); }));
  fs::create_directory(p(inbox));
  ASSERT_TRUE(testing::eventually([&] { return count(back) == 2; }, 10s)) << log();
  drop("W0004.INP");
  EXPECT_TRUE(isArchived("W0004.INP", 20s)) << "taken only by a scan\n" << log();
  EXPECT_TRUE(status()["missing_folders"].empty());
  EXPECT_EQ(count(alert), 1u) << "alerted twice in a day\n" << log();
}

// A signed sale whose filing fails (the archive folder cannot be made: a
// file stands where its parent would be) is counted as waiting to be filed
// in status.json and on the page, with the reason; once the folder can be
// made, the periodic scan's retry files it and the count is zero again.
TEST_F(NoticesE2E, ASignedSaleWaitingToBeFiledIsCountedWithItsReason) {
  writeFile(dir.join("blocker"), "");
  writeConfig("PollInterval=1", dir.join("blocker/Archive"));
  start();
  drop("P0001.INP");
  ASSERT_TRUE(waitForLog("was accepted - its answer is kept and the filing is retried")) << log();
  Json s;
  ASSERT_TRUE(testing::eventually([&] {
    s = status();
    return s.value("pending_filings", 0) == 1;
  })) << readFile(dir.join("status.json"));
  EXPECT_NE(s.value("pending_filings_reason", ""), "") << s.dump(2);
  EXPECT_NE(s.value("pending_filings_reason", "").find("blocker"), std::string::npos) << s.dump(2);
  Json state = pageState();
  EXPECT_EQ(state["agent"].value("pendingFilings", 0), 1) << state.dump(2);
  EXPECT_EQ(state["agent"].value("pendingFilingReason", ""), s.value("pending_filings_reason", ""));

  fs::remove(p(dir.join("blocker")));
  ASSERT_TRUE(testing::eventually([&] {
    return fs::exists(
        p(dir.join("blocker/Archive/" + dayFolderName(platform::localNow()) + "/P0001.INP")));
  })) << log();
  EXPECT_TRUE(testing::eventually([&] {
    s = status();
    return s.value("pending_filings", -1) == 0 && s["pending_filings_reason"].is_null() &&
           s.value("files_processed", 0) == 1;
  })) << s.dump(2);
  EXPECT_EQ(pageState()["agent"].value("pendingFilings", -1), 0);
}

}  // namespace
}  // namespace zrn
