#include "intake/detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/stop_signals.h"
#include "core/timefmt.h"
#include "intake/filing.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/watcher.h"
#include "support/fixtures.h"
#include "telemetry/alerts.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using platform::joinPath;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The terminal of these tests is a closed loopback port: every file that is
// taken ends in the error folder, which is all these tests need to see.
class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.PollInterval = 60;
    for (auto* d : {&cfg.WatchDir, &cfg.ProcessingDir}) fs::create_directories(*d);
    publish();
    agent().timings().readinessPoll = 10ms;
  }
  void TearDown() override {
    agent().stops().stop();
    agent().background().joinAll();
  }
  void publish() { agent().config().publish(std::make_shared<const Config>(cfg)); }
  AgentHost& agent() { return *t.host; }
  std::string inbox(const std::string& name) { return joinPath(cfg.WatchDir, name); }
  std::string processing(const std::string& name) { return joinPath(cfg.ProcessingDir, name); }
  // An inbox file whose last change lies `age` in the past.
  void dropOld(const std::string& name, std::chrono::seconds age = 30s) {
    writeFile(inbox(name), "S,1,x\n");
    fs::last_write_time(inbox(name), fs::file_time_type::clock::now() - age);
  }
  // Waits (bounded) until `line` is in the log.
  bool waitForLine(const std::string& line, std::chrono::milliseconds limit = 10s) {
    return testing::eventually([&] { return t.log->contains(line); }, limit, 10ms);
  }
  template <typename Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    return testing::eventually(pred, limit, 10ms);
  }
  std::vector<std::string> linesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : t.log->lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  std::string today() const { return dayFolderName(platform::localNow()); }

  TempDir dir;
  Config cfg = testing::testConfig(dir);
  testing::TestAgent t = testing::makeTestAgent(dir, cfg);
};

TEST_F(Detection, RecoveryReturnsPlainFilesAndFilesThoseWithARecord) {
  writeFile(processing("a.INP"), "A");
  writeFile(inbox("a.INP"), "NEWER A");  // the inbox already holds this name
  writeFile(processing("b.inp"), "B");
  InvoiceResponse answer;
  answer.InvoiceNumber = "X-Y-7";
  answer.Journal = "receipt\n";
  ASSERT_TRUE(saveAnswer(processing("b.inp"), answer));
  writeFile(processing("b.inp") + kSubmittingSuffix, "");
  writeFile(processing("c.INP"), "C");
  writeFile(processing("c.INP") + kSubmittingSuffix, "");
  writeFile(processing("notes.txt"), "");
  // Left by kills: records of files that had already left, a cut-short write.
  writeFile(processing("gone.INP") + kAnswerSuffix, "{}");
  writeFile(processing("gone.INP") + kSubmittingSuffix, "");
  writeFile(processing("b.inp") + kAnswerSuffix + ".tmp-12-3", "{");

  recoverProcessingFiles(agent().scans());
  // c.INP's marker holds no request (as an older agent wrote it): its
  // journal look-up runs on and files it for a person.
  ASSERT_TRUE(agent().pipeline().waitForFiles(10s));

  EXPECT_TRUE(t.log->contains("Recovering 3 files from processing directory"));
  EXPECT_EQ(readFile(inbox("a.INP")), "NEWER A");
  EXPECT_EQ(readFile(inbox("a (2).INP")), "A");
  EXPECT_TRUE(
      t.log->contains("File name a.INP is taken in " + cfg.WatchDir + " - moved as a (2).INP"));

  std::string archived = joinPath(joinPath(cfg.ArchiveDir, today()), "b.inp");
  EXPECT_EQ(readFile(archived), "B");
  EXPECT_EQ(readFile(archived + ".response.json"), json::write(answer));
  EXPECT_TRUE(t.log->contains("Successfully processed and archived: b.inp"));

  std::string failed = joinPath(joinPath(cfg.ErrorDir, today()), "c.INP");
  EXPECT_EQ(readFile(failed), "C");
  EXPECT_NE(
      readFile(failed + ".error.txt")
          .find(std::string("Reason: ") + kOutcomeUnknownReason +
                " (terminal's journal: its in-flight record holds no request to compare; numbers "
                "looked at: none; sent at "),
      std::string::npos);

  // Only the file a person must look for calls the installer.
  EXPECT_EQ(agent().alerts().keysOn(AlertKind::fileLeft), std::vector<std::string>{failed});

  EXPECT_TRUE(fs::exists(processing("notes.txt")));
  for (auto& e : fs::directory_iterator(cfg.ProcessingDir)) {
    EXPECT_EQ(e.path().filename(), "notes.txt") << "left behind: " << e.path();
  }
}

TEST_F(Detection, EmptyFoldersAtStartLogNothing) {
  recoverProcessingFiles(agent().scans());
  processExistingFiles(agent().scans());
  EXPECT_TRUE(t.log->lines().empty());
}

// The same names and order on every OS: lower-case extensions, then
// upper-case ones, then the other letter cases; folders are no files.
TEST_F(Detection, StartupScanTakesEveryLetterCaseInGroupOrderAndSkipsFDISAndFolders) {
  for (auto* n : {"b.INP", "a.INP", "c.inp", "FDIS.INP", "y.Inp", "x.iNP", "y.txt"})
    writeFile(inbox(n), "S\n");
  fs::create_directory(inbox("d.inp"));
  processExistingFiles(agent().scans());
  EXPECT_TRUE(t.log->contains("Found 6 existing files to process"));
  agent().pipeline().waitForFiles(30s);
  auto started = linesStartingWith("Processing file: ");
  EXPECT_EQ(started, (std::vector<std::string>{"Processing file: c.inp", "Processing file: a.INP",
                                               "Processing file: b.INP", "Processing file: x.iNP",
                                               "Processing file: y.Inp"}));
  EXPECT_TRUE(fs::exists(inbox("FDIS.INP")));
  EXPECT_TRUE(fs::is_directory(inbox("d.inp")));
}

// Recovery takes every letter case, and brings back an inbox that has gone.
TEST_F(Detection, RecoveryTakesEveryLetterCaseIntoARecreatedInbox) {
  writeFile(processing("m.Inp"), "M");
  fs::remove_all(cfg.WatchDir);
  recoverProcessingFiles(agent().scans());
  EXPECT_EQ(readFile(inbox("m.Inp")), "M");
  EXPECT_TRUE(t.log->contains("Recovering 1 files from processing directory"));
  EXPECT_TRUE(t.log->contains("Re-created missing directory: " + cfg.WatchDir));
}

TEST_F(Detection, WatcherTakesAnyCaseOfInpButNeverFDISOrOtherNames) {
  ASSERT_TRUE(startFileMonitoring(agent().scans()));
  EXPECT_TRUE(t.log->contains("Monitoring directory: " + cfg.WatchDir));
  writeFile(inbox("fdis.inp"), "S\n");
  writeFile(inbox("a.inp.tmp"), "S\n");
  fs::create_directory(inbox("dir.inp"));
  writeFile(inbox("x.Inp"), "S\n");
  ASSERT_TRUE(waitForLine("Detected new file: x.Inp"));
  fs::rename(inbox("a.inp.tmp"), inbox("a.inp"));
  ASSERT_TRUE(waitForLine("Detected new file: a.inp"));
  EXPECT_TRUE(
      waitUntil([&] { return !fs::exists(inbox("a.inp")) && !fs::exists(inbox("x.Inp")); }));
  EXPECT_TRUE(fs::exists(inbox("fdis.inp")));
  EXPECT_TRUE(fs::is_directory(inbox("dir.inp")));
  for (auto& l : t.log->lines()) {
    EXPECT_EQ(l.find("a.inp.tmp"), std::string::npos) << l;
    EXPECT_EQ(l.find("fdis.inp"), std::string::npos) << l;
    EXPECT_EQ(l.find("dir.inp"), std::string::npos) << l;
  }
}

// While the terminal is held, files that come wait in the inbox: each is
// counted as waiting as the watcher sees it (not at the next listing), once
// however many events it gives, and no longer once it is gone.
TEST_F(Detection, FilesThatComeDuringAHoldCountAsWaitingAtOnce) {
  ASSERT_TRUE(agent().hold().begin("POS terminal not ready: x", "the terminal is not ready",
                                   std::chrono::system_clock::now()));
  ASSERT_TRUE(startFileMonitoring(agent().scans()));
  auto waiting = [&] { return agent().status().waitingForTerminal().count; };
  writeFile(inbox("a.INP"), "S,1,x\n");
  writeFile(inbox("a.INP"), "S,1,x\nS,2,y\n");  // written again: still one file
  writeFile(dir.join("b.part"), "S,1,x\n");
  fs::rename(dir.join("b.part"), inbox("b.INP"));
  writeFile(inbox("notes.txt"), "not a sale\n");
  EXPECT_TRUE(waitUntil([&] { return waiting() == 2; })) << waiting();
  fs::remove(inbox("a.INP"));
  EXPECT_TRUE(waitUntil([&] { return waiting() == 1; })) << waiting();
  fs::rename(inbox("b.INP"), dir.join("b.INP"));
  EXPECT_TRUE(waitUntil([&] { return waiting() == 0; })) << waiting();
  EXPECT_EQ(agent().pipeline().filesInFlight(), 0);
}

// The inbox removed under the watcher is said once and shown; a folder made
// again under its name is watched again and its files taken, without a scan
// (an hour away here). Renamed away and back, the same.
TEST_F(Detection, AnInboxThatGoesIsSaidAndWatchedAgainWhenBack) {
  cfg.PollInterval = 3600;
  publish();
  agent().timings().folderCheck = 20ms;
  ASSERT_TRUE(startFileMonitoring(agent().scans()));
  const std::string gone = "WARNING: The inbox " + cfg.WatchDir +
                           " has gone (removed or renamed) - sales cannot arrive until a folder "
                           "of that name is there again";
  const std::string back = "The inbox " + cfg.WatchDir + " is back - watching it again";
  auto count = [&](const std::string& line) {
    auto lines = t.log->lines();
    return std::count(lines.begin(), lines.end(), line);
  };
  auto missing = [&] {
    auto dirs = agent().status().missingFolders();
    return dirs.size() == 1 && dirs[0] == cfg.WatchDir;
  };

  fs::rename(cfg.WatchDir, cfg.WatchDir + ".away");
  ASSERT_TRUE(waitUntil([&] { return count(gone) == 1; }));
  EXPECT_TRUE(missing());
  writeFile(joinPath(cfg.WatchDir + ".away", "while-away.inp"), "S\n");
  std::this_thread::sleep_for(100ms);  // several looks: still one line
  EXPECT_EQ(count(gone), 1);
  fs::rename(cfg.WatchDir + ".away", cfg.WatchDir);
  ASSERT_TRUE(waitUntil([&] { return count(back) == 1; }));
  EXPECT_TRUE(agent().status().missingFolders().empty());
  ASSERT_TRUE(waitForLine("Detected new file: while-away.inp"));
  writeFile(inbox("after.inp"), "S\n");
  ASSERT_TRUE(waitForLine("Detected new file: after.inp"));

  fs::remove_all(cfg.WatchDir);
  // Wine keeps a removed folder in place while a handle to it is open (the
  // watch): it is never gone there.
  if (fs::exists(cfg.WatchDir)) GTEST_SKIP() << "the removed inbox stays while it is watched";
  ASSERT_TRUE(waitUntil([&] { return count(gone) == 2; }));
  EXPECT_TRUE(missing());
  fs::create_directory(cfg.WatchDir);
  writeFile(inbox("made-again.inp"), "S\n");
  ASSERT_TRUE(waitUntil([&] { return count(back) == 2; }));
  ASSERT_TRUE(waitForLine("Detected new file: made-again.inp"));
  EXPECT_TRUE(agent().status().missingFolders().empty());
  EXPECT_FALSE(t.log->contains("Periodic scan found file: "));
}

// Fix of the scan's memory: a file first seen while still fresh is taken at
// a later tick once it is old enough.
TEST_F(Detection, PeriodicScanTakesFilesThatBecameOldEnoughLater) {
  cfg.PollInterval = 1;
  publish();
  agent().timings().scanAge = 1500ms;
  dropOld("old.INP");
  dropOld("FDIS.INP");
  dropOld("mixed.Inp");
  writeFile(inbox("fresh.INP"), "S\n");
  std::jthread scan([&] { periodicScan(agent().scans()); });
  ASSERT_TRUE(waitForLine("Periodic scan found file: old.INP", 5s));
  EXPECT_TRUE(waitForLine("Periodic scan found file: mixed.Inp", 5s));
  EXPECT_FALSE(t.log->contains("Periodic scan found file: fresh.INP")) << "taken while fresh";
  ASSERT_TRUE(waitForLine("Periodic scan found file: fresh.INP", 10s));
  agent().stops().stop();
  scan.join();
  EXPECT_FALSE(t.log->contains("Periodic scan found file: FDIS.INP"));
}

TEST(PollPeriod, NonPositiveIntervalsTakeTheDefault) {
  EXPECT_EQ(pollPeriod(5), std::chrono::seconds(5));
  EXPECT_EQ(pollPeriod(0), std::chrono::seconds(60));
  EXPECT_EQ(pollPeriod(-3), std::chrono::seconds(60));
}

// A watcher that reports lost events once and then waits for the stop.
class OverflowingWatcher : public platform::DirectoryWatcher {
 public:
  Result<void> add(const std::string&) override { return {}; }
  std::optional<platform::WatchEvent> next(std::stop_token stop) override {
    if (!sent_) {
      sent_ = true;
      platform::WatchEvent e;
      e.overflow = true;
      return e;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return std::nullopt;
  }
  void close() override {}

 private:
  bool sent_ = false;
};

TEST_F(Detection, LostWatcherEventsTriggerAScanAtOnce) {
  dropOld("missed.INP");
  ASSERT_TRUE(startFileMonitoring(agent().scans(), std::make_unique<OverflowingWatcher>()));
  // PollInterval is 60 s: only the overflow can have started this scan.
  EXPECT_TRUE(waitForLine("Periodic scan found file: missed.INP", 5s));
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

// The watch of an inbox file before its claim, on a clock of the test's
// own: a file that does not look whole is taken only after it has stayed
// the same for the settle time, each change starting the count again; one
// that looks whole is taken at once.
TEST(InboxSettling, TakesAWholeSaleAtOnceAndAnyOtherFileOnceItHasSettled) {
  TempDir dir;
  const std::string path = dir.join("SLOW0.INP");
  const auto settle = std::chrono::milliseconds(5000);
  const auto t0 = std::chrono::steady_clock::now();
  using Look = InboxSettling::Look;

  writeFile(path, "K;0;1;;\r\nS;A;1;1;;;2;;1\r\n");
  InboxSettling watch(path);
  EXPECT_EQ(watch.look(t0, settle), Look::Wait);
  EXPECT_TRUE(watch.incomplete());
  EXPECT_EQ(watch.look(t0 + 4s, settle), Look::Wait);
  // The next piece, still without its payment line: the count starts again.
  {
    std::ofstream out(platform::pathFromUtf8(path), std::ios::binary | std::ios::app);
    out << "S;B;1;1;;;2;;1\r\nT;0;";
  }
  EXPECT_EQ(watch.look(t0 + 4500ms, settle), Look::Wait);
  EXPECT_EQ(watch.look(t0 + 9s, settle), Look::Wait);
  EXPECT_EQ(watch.look(t0 + 9500ms, settle), Look::Take);
  // Left alone, with the settle time off: taken at once.
  InboxSettling off(path);
  EXPECT_EQ(off.look(t0, std::chrono::milliseconds(0)), Look::Take);

  // The last piece makes it whole: taken at that look.
  {
    std::ofstream out(platform::pathFromUtf8(path), std::ios::binary | std::ios::app);
    out << "2\r\n";
  }
  InboxSettling whole(path);
  EXPECT_EQ(whole.look(t0, settle), Look::Take);
  EXPECT_FALSE(whole.incomplete());

  ASSERT_TRUE(platform::removeFile(path));
  EXPECT_EQ(watch.look(t0 + 20s, settle), Look::Gone);
}

}  // namespace
}  // namespace zrn
