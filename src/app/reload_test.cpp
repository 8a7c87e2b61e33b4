#include "app/reload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/stop_signals.h"
#include "platform/paths.h"
#include "support/fixtures.h"
#include "terminal/client.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::string iniText(const std::string& watchDir, const std::string& apiExtra) {
  return "[Paths]\nWatchDir=" + watchDir +
         "\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\nBearerToken=tok\n" + apiExtra;
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(configPath, iniText(dir.join("Inbox"), "RetryAttempts=2\n"));
    watcher = std::jthread([this] {
      watchConfig(ReloadUses{agent().config(), agent().logger(), agent().status(),
                             agent().terminal(), agent().hold(), agent().page()},
                  agent().stops().stopToken());
    });
    // The watch is in place once a save is seen (each save differs: a save
    // of the same bytes reloads nothing).
    for (int i = 0; i < 200 && !t.log->contains("Configuration reloaded successfully"); ++i) {
      testing::writeFile(configPath, iniText(dir.join("Inbox"), "RetryAttempts=2\n; save " +
                                                                    std::to_string(i) + "\n"));
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(t.log->contains("Configuration reloaded successfully"));
    waitIdle();
    t.log->clear();
  }
  void TearDown() override {
    agent().stops().stop();
    if (watcher.joinable()) watcher.join();
  }
  AgentHost& agent() { return *t.host; }
  // Waits until no log line was added for a while (the reloads settled):
  // a settle, since no signal tells that a save will cause no further
  // reload. Bounded: a log that never stops growing fails the test.
  void waitIdle() {
    size_t n = SIZE_MAX;
    int rounds = 0;
    while (n != t.log->lines().size()) {
      ASSERT_LT(++rounds, 100) << "the log never settles";
      n = t.log->lines().size();
      std::this_thread::sleep_for(150ms);
    }
  }
  bool waitForLine(const std::string& line) {
    return testing::eventually([&] { return t.log->contains(line); }, 5s);
  }
  // Saves the way many editors do: a new file renamed over config.ini.
  void saveByRename(const std::string& text) { testing::saveByRename(configPath, text); }

  // Lines `line` since the log was last cleared.
  size_t count(const std::string& line) {
    size_t n = 0;
    for (const auto& l : t.log->lines()) n += l == line;
    return n;
  }
  size_t reloads() { return count("Configuration file changed, reloading..."); }
  size_t reloaded() { return count("Configuration reloaded successfully"); }
  // A rename-over save that sets RetryAttempts to `n`, waited for until it
  // is in force: every change made before it has been handled by then, since
  // the watcher's events are taken in order.
  void marker(int n) {
    size_t before = reloaded();
    saveByRename(iniText(dir.join("Inbox"), "RetryAttempts=" + std::to_string(n) + "\n"));
    EXPECT_TRUE(testing::eventually(
        [&] { return agent().config().current()->RetryAttempts == n && reloaded() > before; }, 10s))
        << "marker " << n;
  }

  TempDir dir;
  std::string configPath = dir.join("config.ini");
  testing::TestAgent t = testing::makeTestAgent(dir, testing::testConfig(dir));
  std::jthread watcher;
};

TEST_F(Reload, RenameOverSaveIsReloadedAndPublished) {
  auto before = agent().config().current();
  saveByRename(iniText(dir.join("Inbox"), "RetryAttempts=7\nTimeout=5\n"));
  ASSERT_TRUE(waitForLine("Configuration reloaded successfully"));
  EXPECT_EQ(t.log->lines().front(), "Configuration file changed, reloading...");
  EXPECT_EQ(agent().config().current()->RetryAttempts, 7);
  EXPECT_EQ(before->RetryAttempts, 2) << "a snapshot taken before stays valid and unchanged";
  // The time limit and status.json follow the success line.
  std::string status;
  testing::eventually(
      [&] {
        status = testing::readFile(dir.join("status.json"));
        return agent().terminal().timeout() == 5000ms &&
               status.find("\"running\"") != std::string::npos;
      },
      5s, 10ms);
  EXPECT_EQ(agent().terminal().timeout(), 5000ms);
  EXPECT_NE(status.find("\"status\": \"running\""), std::string::npos) << status;
  EXPECT_EQ(status.find("\"config_loaded\": \"0001-01-01T00:00:00Z\""), std::string::npos)
      << status;

  // A second rename-over save is seen too: the watch survived the first.
  t.log->clear();
  saveByRename(iniText(dir.join("Inbox"), "RetryAttempts=9\n"));
  ASSERT_TRUE(waitForLine("Configuration reloaded successfully"));
  EXPECT_EQ(agent().config().current()->RetryAttempts, 9);
}

TEST_F(Reload, FailedReloadKeepsTheConfigInForce) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"[Paths\nWatchDir=x\n", "Failed to reload configuration: unclosed section: [Paths"},
      {"[Paths]\nWatchDir=x\n[API]\nBearerToken=\n",
       "Failed to reload configuration: missing required configuration fields"},
  };
  for (const auto& c : cases) {
    t.log->clear();
    testing::writeFile(configPath, c.text);
    EXPECT_TRUE(waitForLine(c.line)) << c.line;
    EXPECT_EQ(agent().config().current()->RetryAttempts, 2);
    EXPECT_FALSE(t.log->contains("Configuration reloaded successfully"));
  }
}

// What `touch` does: open for writing, set the time, close; nothing written.
void touch(const std::string& path) {
  {
    std::ofstream opened(platform::pathFromUtf8(path), std::ios::app);
  }
  fs::last_write_time(platform::pathFromUtf8(path), fs::file_time_type::clock::now() + 1h);
}

TEST_F(Reload, OneSaveIsOneReloadAndTouchIsNone) {
  struct Case {
    const char* what;
    std::function<void()> change;
    size_t reloads;
  };
  std::string inbox = dir.join("Inbox");
  const Case cases[] = {
      {"write in place",
       [&] { testing::writeFile(configPath, iniText(inbox, "RetryAttempts=3\n")); }, 1},
      {"append",
       [&] { std::ofstream(platform::pathFromUtf8(configPath), std::ios::app) << "; note\n"; }, 1},
      {"save by rename", [&] { saveByRename(iniText(inbox, "RetryAttempts=4\n")); }, 1},
      {"touch", [&] { touch(configPath); }, 0},
      {"modification time only",
       [&] {
         fs::last_write_time(platform::pathFromUtf8(configPath), fs::file_time_type::clock::now());
       },
       0},
      {"same bytes saved again",
       [&] { testing::writeFile(configPath, testing::readFile(configPath)); }, 0},
  };
  int n = 100;
  for (const auto& c : cases) {
    t.log->clear();
    c.change();
    // The save is read before the marker arrives: otherwise the reload of
    // the save could read the marker's bytes already, and the marker's own
    // report would find nothing new.
    if (c.reloads > 0) {
      ASSERT_TRUE(testing::eventually([&] { return reloaded() >= 1; }, 10s)) << c.what;
    }
    marker(++n);
    EXPECT_EQ(reloads(), c.reloads + 1) << c.what;
  }
}

// config.ini as a symbolic link to a file elsewhere, set up before the
// watcher starts.
class LinkedReload : public Reload {
 protected:
  void SetUp() override {
    fs::create_directories(platform::pathFromUtf8(target).parent_path());
    testing::writeFile(target, iniText(dir.join("Inbox"), "RetryAttempts=2\n"));
    std::error_code ec;
    fs::create_symlink(platform::pathFromUtf8(target), platform::pathFromUtf8(configPath), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    Reload::SetUp();
  }
  std::string target = dir.join("shared/zrn/config.ini");
};

TEST_F(LinkedReload, ReloadsWhenTheTargetChanges) {
  testing::writeFile(target, iniText(dir.join("Inbox"), "RetryAttempts=7\n"));
  ASSERT_TRUE(waitForLine("Configuration reloaded successfully"));
  EXPECT_EQ(agent().config().current()->RetryAttempts, 7);
  EXPECT_EQ(reloads(), 1u);

  // An editor that saves the target by renaming a new file over it.
  t.log->clear();
  testing::saveByRename(target, iniText(dir.join("Inbox"), "RetryAttempts=9\n"));
  ASSERT_TRUE(waitForLine("Configuration reloaded successfully"));
  EXPECT_EQ(agent().config().current()->RetryAttempts, 9);
  EXPECT_TRUE(fs::is_symlink(platform::pathFromUtf8(configPath)));
}

// A reload may fix what holds the files (a token, a PIN): it wakes the
// hold's probe at once. A new PINCode earns one new unlock even after a
// refusal today; a reload that keeps the PIN keeps the day's block.
TEST_F(Reload, NewPINLiftsTheDaysBlockAndEveryReloadWakesTheHoldProbe) {
  const auto refused = std::chrono::system_clock::now();
  auto blocked = [&] { return agent().terminal().pinFailure().has_value(); };
  const struct {
    std::string api;
    bool stillBlocked;
  } saves[] = {{"RetryAttempts=3\n", true}, {"PINCode=2468\n", false}};
  for (const auto& save : saves) {
    SCOPED_TRACE(save.api);
    agent().terminal().setPinFailure(refused);
    std::stop_source never;
    (void)agent().hold().pause(never.get_token(), 0ms);  // wakes of earlier saves
    size_t before = reloaded();
    saveByRename(iniText(dir.join("Inbox"), save.api));
    ASSERT_TRUE(testing::eventually([&] { return reloaded() > before; }));
    EXPECT_EQ(blocked(), save.stillBlocked);
    // The wake is kept for the probe's next pause, which then ends at once.
    EXPECT_TRUE(agent().hold().pause(never.get_token(), 10min));
  }
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

// [Logging] Level follows the file: lines below it go unwritten from the
// reload on, warnings still come, and a save that lowers it again shows
// the reload's lines.
TEST_F(Reload, LogLevelFollowsTheFile) {
  saveByRename(iniText(dir.join("Inbox"), "RetryAttempts=3\n[Logging]\nLevel=WARN\n"));
  ASSERT_TRUE(testing::eventually([&] { return !agent().logger().enabled(LogLevel::Info); }, 10s));
  waitIdle();
  t.log->clear();

  saveByRename(
      iniText(dir.join("Inbox"), "RetryAttempts=4\n[Test]\nDryRun=yes\n[Logging]\nLevel=WARN\n"));
  ASSERT_TRUE(waitForLine(kDryRunWarning));
  EXPECT_TRUE(testing::eventually([&] { return agent().config().current()->RetryAttempts == 4; }));
  EXPECT_EQ(reloads(), 0u);
  EXPECT_EQ(reloaded(), 0u);

  saveByRename(iniText(dir.join("Inbox"), "RetryAttempts=5\n[Logging]\nLevel=INFO\n"));
  ASSERT_TRUE(waitForLine("Configuration reloaded successfully"));
  EXPECT_TRUE(agent().logger().enabled(LogLevel::Info));
}

}  // namespace
}  // namespace zrn
