// The shop's page of the real zrnagent binary (ZRNAGENT): the setting turns
// it on and off, a reload moves it, and an address it cannot take never
// stops the agent. Against zrnsim (ZRNSIM) on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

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
using testing::kSale;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Runs the installed agent as a child process in a temporary folder and judges it from outside: by
// its log, by connections to the page's port, and by where a dropped file ends up. A test calls
// writeConfig() before start(), because the agent takes its folders, endpoint and log file from
// config.ini; a later writeConfig() on the running agent is what brings about a reload. Each test
// also has a sale archived, to show that the page setting leaves the invoice work going.
class PageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = testing::installAgent(dir);
    if (exe.empty()) GTEST_SKIP() << "ZRNAGENT names no zrnagent binary";
    ZRN_SIM_OR_SKIP(sim);
  }
  void TearDown() override {
    // Null when SetUp() skipped or the spawn failed, since TearDown() runs in those cases too. The
    // wait lets the process end before the members it depends on are destroyed.
    if (agent) {
      agent->kill();
      agent->waitFor(10s);
    }
  }
  void writeConfig(const std::string& listen) {
    std::string text = fmt::format(
        "[Paths]\nWatchDir=`{}`\nArchiveDir=`{}`\nErrorDir=`{}`\nProcessingDir=`{}`\n"
        "[API]\nEndpoint={}\nBearerToken=page-e2e-token\nTimeout=10\n"
        "[Logging]\nFilePath=`{}`\nConsole=no\n",
        dir.join("Inbox"), dir.join("Archive"), dir.join("Error"), dir.join("Processing"),
        sim.endpoint(), dir.join("agent.log"));
    // An empty argument leaves out the whole [Web] section, so the tests cover a missing setting,
    // not a Listen with an empty value.
    if (!listen.empty()) text += "[Web]\nListen=" + listen + "\n";
    testing::saveByRename(dir.join("config.ini"), text);
  }
  void start() {
    auto spawned = platform::Process::spawn(exe, {}, {{}, dir.path()});
    ASSERT_TRUE(spawned) << spawned.error().message();
    agent = std::move(*spawned);
    // An ASSERT leaves only start(), not the test that called it; the test goes on with the
    // failure recorded.
    ASSERT_TRUE(waitForLog("Agent is running")) << log();
  }
  std::string log() const { return readFile(dir.join("agent.log")); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
    // Searches the log from its beginning each time, so a line written before the call satisfies
    // it at once. To wait for a new event, the text must be unique, as the port number makes it in
    // the reload test.
    return testing::eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    const std::string all = log();
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool answers(uint16_t port) { return testing::pageGet(port, "/api/state").status == 200; }
  std::string archived(const std::string& name) const {
    return dir.join("Archive/" + dayFolderName(platform::localNow()) + "/" + name);
  }
  void dropAndExpectArchived(const std::string& name) {
    // Written outside Inbox under another name and then renamed into it, so the agent cannot pick
    // up a half-written file.
    writeFile(dir.join(name + ".part"), kSale);
    fs::rename(platform::pathFromUtf8(dir.join(name + ".part")),
               platform::pathFromUtf8(dir.join("Inbox/" + name)));
    EXPECT_TRUE(testing::eventually([&] {
      return fs::exists(platform::pathFromUtf8(archived(name)));
    })) << log();
  }

  testing::SimServer sim;
  TempDir dir;
  std::string exe;
  std::unique_ptr<platform::Process> agent;
};

TEST_F(PageE2E, WithoutTheSettingNothingListensAndAReloadOpensAndMovesThePage) {
  const uint16_t first = testing::freeLoopbackPort();
  const uint16_t second = testing::freeLoopbackPort();
  writeConfig("");
  start();
  EXPECT_EQ(log().find("Shop page"), std::string::npos);
  EXPECT_FALSE(testing::acceptsConnections(first));

  writeConfig(fmt::format("127.0.0.1:{}", first));
  ASSERT_TRUE(waitForLog(fmt::format("Shop page at http://127.0.0.1:{}/", first))) << log();
  EXPECT_TRUE(answers(first));

  writeConfig(fmt::format("localhost:{}", second));
  ASSERT_TRUE(waitForLog(fmt::format("Shop page at http://127.0.0.1:{}/", second))) << log();
  EXPECT_TRUE(answers(second));
  // Polled, because the log line about the new address does not say that the old port is closed
  // yet.
  EXPECT_TRUE(testing::eventually([&] { return !testing::acceptsConnections(first); }));

  writeConfig("");
  ASSERT_TRUE(waitForLog("Shop page stopped")) << log();
  // Checked once without polling: by the time the stop is logged, the port must already be closed.
  EXPECT_FALSE(testing::acceptsConnections(second));
  dropAndExpectArchived("K0001.INP");
}

TEST_F(PageE2E, AnAddressThatIsNotLoopbackIsRefusedAndTheAgentRunsOn) {
  const uint16_t port = testing::freeLoopbackPort();
  writeConfig(fmt::format("0.0.0.0:{}", port));
  start();
  // Read without waiting, so the refusal has to be logged before "Agent is running", the line
  // start() waits for.
  EXPECT_NE(log().find(fmt::format("WARNING: [Web] Listen=0.0.0.0:{} is refused: not a loopback "
                                   "address",
                                   port)),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("Shop page at"), std::string::npos);
  EXPECT_FALSE(testing::acceptsConnections(port));
  dropAndExpectArchived("K0002.INP");
}

TEST_F(PageE2E, APortInUseGivesOneWarningAndTheAgentRunsOn) {
  // The port is held by a page already: a second agent's page cannot take it.
  const uint16_t port = testing::freeLoopbackPort();
  writeConfig(fmt::format("127.0.0.1:{}", port));
  TempDir other;
  const std::string otherExe = testing::installAgent(other);
  fs::copy_file(platform::pathFromUtf8(dir.join("config.ini")),
                platform::pathFromUtf8(other.join("config.ini")));
  // The other installation keeps its own folders.
  std::string text = readFile(other.join("config.ini"));
  for (const char* folder : {"Inbox", "Archive", "Error", "Processing", "agent.log"}) {
    // Only the folders and the log path are redirected. Endpoint and Listen stay as copied, which
    // makes both agents want the same port. Each path must be present, as replace() throws when
    // find() returned npos.
    auto at = text.find(dir.join(folder));
    text.replace(at, dir.join(folder).size(), other.join(folder));
  }
  writeFile(other.join("config.ini"), text);
  auto holder = platform::Process::spawn(otherExe, {}, {{}, other.path()});
  ASSERT_TRUE(holder);
  // The first agent must be serving before the second starts, or chance would decide which of them
  // gets the port.
  ASSERT_TRUE(testing::eventually([&] { return answers(port); }))
      << readFile(other.join("agent.log"));

  start();
  const std::string warning =
      fmt::format("WARNING: [Web] Listen=127.0.0.1:{}: the page cannot be served", port);
  EXPECT_TRUE(waitForLog(warning)) << log();
  dropAndExpectArchived("K0003.INP");
  // Counted after a file has gone through, so a warning repeated during that work would show up as
  // 2.
  EXPECT_EQ(count(warning), 1u) << log();
  (*holder)->kill();
  (*holder)->waitFor(10s);
}

}  // namespace
}  // namespace zrn
