/*
 * Runs watchConfig on a thread of its own against a real config.ini in a temporary folder and
 * follows it through its log lines. SetUp saves until a first reload is logged, waits for quiet
 * and clears the log; the tests then save, wait for the expected line and look at the published
 * config. The log is how a test learns that a reload took place, so it is cleared before another
 * save's line is awaited.
 */
#include "core/reload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/agent.h"
#include "support/fixtures.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// `apiExtra` lands in [API], the last section, so its lines need no section head of their own.
std::string iniText(const std::string& watchDir, const std::string& apiExtra) {
  return "[Paths]\nWatchDir=" + watchDir +
         "\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\nBearerToken=tok\n" + apiExtra;
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(configPath, iniText(dir.join("Inbox"), "RetryAttempts=2\n"));
    watcher = std::jthread([this] { watchConfig(agent()); });
    // The watch is in place once a save is seen.
    for (int i = 0; i < 200 && !t.log->contains("Configuration reloaded successfully"); ++i) {
      // A save made before the watch exists goes unseen, so the same text is written again every
      // 25 ms, for up to 5 seconds.
      testing::writeFile(configPath, iniText(dir.join("Inbox"), "RetryAttempts=2\n"));
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(t.log->contains("Configuration reloaded successfully"));
    // Several of those saves may still be waiting to be reloaded; a success line arriving after
    // clear() would pass for the one a test waits for.
    waitIdle();
    t.log->clear();
  }
  void TearDown() override {
    // Has to come before join(): watchConfig follows the agent's stop token, not the one of the
    // jthread.
    agent().stopSource.request_stop();
    watcher.join();
  }
  Agent& agent() { return *t.agent; }
  // Waits until no log line was added for a while (the reloads settled).
  void waitIdle() {
    // No log has this many lines, so the loop sleeps at least once; it ends after 150 ms without a
    // new line.
    size_t n = SIZE_MAX;
    while (n != t.log->lines().size()) {
      n = t.log->lines().size();
      std::this_thread::sleep_for(150ms);
    }
  }
  bool waitForLine(const std::string& line) {
    for (int i = 0; i < 500 && !t.log->contains(line); ++i) std::this_thread::sleep_for(10ms);
    return t.log->contains(line);
  }
  // Saves the way many editors do: a new file renamed over config.ini.
  void saveByRename(const std::string& text) {
    std::string tmp = dir.join("config.ini.new");
    testing::writeFile(tmp, text);
    fs::rename(tmp, configPath);
  }

  TempDir dir;
  std::string configPath = dir.join("config.ini");
  testing::TestAgent t = testing::makeTestAgent(dir, testing::testConfig(dir));
  // Declared last, so that it is destroyed, and thereby joined, before the agent it uses.
  std::jthread watcher;
};

TEST_F(Reload, RenameOverSaveIsReloadedAndPublished) {
  auto before = agent().currentConfig();
  saveByRename(iniText(dir.join("Inbox"), "RetryAttempts=7\nTimeout=5\n"));
  ASSERT_TRUE(waitForLine("Configuration reloaded successfully"));
  EXPECT_EQ(t.log->lines().front(), "Configuration file changed, reloading...");
  EXPECT_EQ(agent().currentConfig()->RetryAttempts, 7);
  EXPECT_EQ(before->RetryAttempts, 2) << "a snapshot taken before stays valid and unchanged";
  // The time limit and status.json follow the success line.
  std::string status;
  testing::eventually([&] {
    status = testing::readFile(dir.join("status.json"));
    return agent().client->timeout() == 5000ms && status.find("\"running\"") != std::string::npos;
  }, 5s, 10ms);
  EXPECT_EQ(agent().client->timeout(), 5000ms);
  EXPECT_NE(status.find("\"status\": \"running\""), std::string::npos) << status;
  EXPECT_EQ(status.find("\"config_loaded\": \"0001-01-01T00:00:00Z\""), std::string::npos) << status;

  // A second rename-over save is seen too: the watch survived the first.
  t.log->clear();
  saveByRename(iniText(dir.join("Inbox"), "RetryAttempts=9\n"));
  ASSERT_TRUE(waitForLine("Configuration reloaded successfully"));
  EXPECT_EQ(agent().currentConfig()->RetryAttempts, 9);
}

TEST_F(Reload, FailedReloadKeepsTheConfigInForce) {
  struct Case {
    std::string text;
    std::string line;
  };
  // The first text fails to parse, the second parses but lacks required fields.
  const Case cases[] = {
      {"[Paths\nWatchDir=x\n", "Failed to reload configuration: unclosed section: [Paths"},
      {"[Paths]\nWatchDir=x\n[API]\nBearerToken=\n",
       "Failed to reload configuration: missing required configuration fields"},
  };
  for (const auto& c : cases) {
    t.log->clear();
    testing::writeFile(configPath, c.text);
    EXPECT_TRUE(waitForLine(c.line)) << c.line;
    // 2 comes from SetUp; neither text sets RetryAttempts, so a config published by mistake would
    // not carry it over.
    EXPECT_EQ(agent().currentConfig()->RetryAttempts, 2);
    EXPECT_FALSE(t.log->contains("Configuration reloaded successfully"));
  }
}

}  // namespace
}  // namespace zrn
