#include "core/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/config_store.h"
#include "core/stop_signals.h"
#include "core/terminal_hold.h"
#include "core/timefmt.h"
#include "core/timings.h"
#include "intake/inbox.h"
#include "platform/fs.h"
#include "support/faulty_fs.h"
#include "support/fixtures.h"

namespace zrn {
namespace {

using testing::TempDir;

TEST(StatusJson, FreshRecordHasZeroTimesAndNoLastError) {
  Status s;
  s.Version = "1.0.10";
  s.State = "starting";
  std::string text = statusJson(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": \"1.0.10\",\n"
            "  \"status\": \"starting\",\n"
            "  \"start_time\": \"0001-01-01T00:00:00Z\",\n"
            "  \"last_processed\": \"\",\n"
            "  \"last_processed_time\": \"0001-01-01T00:00:00Z\",\n"
            "  \"files_processed\": 0,\n"
            "  \"files_error\": 0,\n"
            "  \"currently_processing\": 0,\n"
            "  \"config_loaded\": \"0001-01-01T00:00:00Z\",\n"
            "  \"terminal_hold\": false,\n"
            "  \"terminal_hold_since\": null,\n"
            "  \"inbox_waiting\": 0,\n"
            "  \"inbox_oldest_age_seconds\": 0,\n"
            "  \"terminal_hold_cause\": null,\n"
            "  \"terminal_hold_reason\": null,\n"
            "  \"waiting_for_terminal\": 0,\n"
            "  \"oldest_waiting_since\": null,\n"
            "  \"pending_filings\": 0,\n"
            "  \"pending_filings_reason\": null,\n"
            "  \"missing_folders\": []\n"
            "}");
}

// What a monitor reads besides the counters: the hold's cause in the
// terminal's words and in plain ones, the sales waiting to be filed with the
// last failure's reason, and the watched folders that have gone (each once,
// until it is back).
TEST(StatusJson, HoldReasonPendingFilingsAndMissingFoldersAreShown) {
  TerminalHold hold;
  TempDir dir;
  StatusRecord record(dir.join("status.json"), hold);
  ASSERT_TRUE(hold.begin("status request failed: dial tcp 127.0.0.1:9: connect: connection refused",
                         "the terminal does not answer at 127.0.0.1:9",
                         std::chrono::system_clock::now()));
  record.setPendingFilings(2, "mkdir /shop/Archive: permission denied");
  record.setFolderMissing("/shop/Inbox", true);
  record.setFolderMissing("/shop/Inbox", true);
  record.setFolderMissing("/shop/Other", true);
  record.rewrite();
  std::string text = testing::readFile(dir.join("status.json"));
  EXPECT_NE(text.find("  \"terminal_hold_cause\": \"status request failed: dial tcp 127.0.0.1:9: "
                      "connect: connection refused\",\n"
                      "  \"terminal_hold_reason\": \"the terminal does not answer at "
                      "127.0.0.1:9\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("  \"pending_filings\": 2,\n"
                "  \"pending_filings_reason\": \"mkdir /shop/Archive: permission denied\",\n"
                "  \"missing_folders\": [\n    \"/shop/Inbox\",\n    \"/shop/Other\"\n  ]\n}"),
      std::string::npos)
      << text;

  (void)hold.end();
  record.setPendingFilings(0, "ignored");
  record.setFolderMissing("/shop/Inbox", false);
  record.setFolderMissing("/shop/Other", false);
  record.rewrite();
  text = testing::readFile(dir.join("status.json"));
  EXPECT_NE(text.find("\"terminal_hold_reason\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"pending_filings\": 0,\n  \"pending_filings_reason\": null,\n"
                      "  \"missing_folders\": []\n}"),
            std::string::npos)
      << text;
}

// Files waiting in the inbox and inside the pipeline count together; the
// oldest of either gives the time, and a file counts once however it left.
TEST(StatusJson, FilesWaitingForTheTerminalCountWhereverTheyLie) {
  const TerminalHold hold;
  TempDir dir;
  StatusRecord record(dir.join("status.json"), hold);
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  record.setInboxFigures({{"a.INP", t0 + std::chrono::seconds(5)},
                          {"c.INP", t0 + std::chrono::seconds(6)},
                          {"d.INP", t0 + std::chrono::seconds(7)}});
  record.fileEntered("/p/a.INP", t0 + std::chrono::seconds(5), "a.INP");
  record.fileEntered("/p/b.INP", t0, "");  // found at start
  std::string text = record.json();
  EXPECT_NE(text.find("\"inbox_waiting\": 2,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"waiting_for_terminal\": 4,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"oldest_waiting_since\": \"" + rfc3339Nano(t0) + "\""), std::string::npos)
      << text;
  record.fileLeft("/p/b.INP");
  record.fileLeft("/p/b.INP");  // filed, then its task ends: once
  record.fileLeft("/p/a.INP");
  record.setInboxFigures({});
  text = record.json();
  EXPECT_NE(text.find("\"waiting_for_terminal\": 0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"oldest_waiting_since\": null"), std::string::npos) << text;
}

// A file that goes round between the inbox and the pipeline (as the hold's
// probe takes it and returns it) is one waiting file at every step, and a
// file the watcher reports twice counts once.
TEST(StatusJson, AFileGoingRoundBetweenInboxAndPipelineCountsOnce) {
  const TerminalHold hold;
  TempDir dir;
  StatusRecord record(dir.join("status.json"), hold);
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto waiting = [&] { return record.waitingForTerminal().count; };
  record.setInboxFigures({{"H.INP", t0}});
  for (int round = 0; round < 3; ++round) {
    record.fileEntered("/p/H.INP", t0, "H.INP");
    EXPECT_EQ(waiting(), 1);
    record.fileInInbox("H.INP", t0, "/p/H.INP");
    EXPECT_EQ(waiting(), 1);
    record.fileLeft("/p/H.INP");  // its task ends after the return
    EXPECT_EQ(waiting(), 1);
  }
  record.fileInInbox("N.INP", t0 + std::chrono::seconds(1));
  record.fileInInbox("N.INP", t0 + std::chrono::seconds(1));
  EXPECT_EQ(waiting(), 2);
  EXPECT_NE(record.json().find("\"inbox_waiting\": 2,"), std::string::npos) << record.json();
  record.fileLeftInbox("N.INP");
  record.fileLeftInbox("H.INP");
  EXPECT_EQ(waiting(), 0);
  EXPECT_FALSE(record.waitingForTerminal().oldest);
}

TEST(StatusJson, LastErrorSitsBeforeConfigLoadedAndIsEscaped) {
  Status s;
  s.Version = "1.0.10";
  s.State = "running";
  s.LastProcessed = "a&b.INP";
  s.FilesProcessed = 12;
  s.FilesError = 3;
  s.CurrentlyProcessing = 2;
  s.LastError = "API error: <x>\nline";
  std::string text = statusJson(s);
  EXPECT_NE(text.find("  \"last_processed\": \"a\\u0026b.INP\",\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          "  \"files_processed\": 12,\n  \"files_error\": 3,\n  \"currently_processing\": 2,\n"
          "  \"last_error\": \"API error: \\u003cx\\u003e\\nline\",\n  \"config_loaded\": "),
      std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');
}

class StatusFile : public ::testing::Test {
 protected:
  TempDir dir;
  ConfigStore config{dir.join("config.ini"),
                     std::make_shared<const Config>(testing::testConfig(dir))};
  TerminalHold hold;
  StatusRecord status{dir.join("status.json"), hold};
  Timings timings;
  StopSignals stops;
  // Read as a well-behaved monitor does (sharing deletion, so the writer's
  // replacement is never blocked); an open that meets the replacement at its
  // instant is tried again, it says nothing about the content.
  std::string file() {
    for (int attempt = 0;; ++attempt) {
      auto text = platform::readFile(dir.join("status.json"));
      if (text || attempt == 50) return text ? *text : std::string();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST_F(StatusFile, UpdateStatusWritesWordNameAndCurrentCount) {
  status.begin("1.0.10", std::chrono::system_clock::now());
  for (int i = 0; i < 4; ++i) status.taskBegan();
  status.update(kStatusRunning, "K0042.INP");
  std::string text = file();
  EXPECT_NE(text.find("\"status\": \"running\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"last_processed\": \"K0042.INP\""), std::string::npos);
  EXPECT_NE(text.find("\"currently_processing\": 4"), std::string::npos);
  EXPECT_EQ(text.find("0001-01-01T00:00:00Z\",\n  \"files_processed\""), std::string::npos)
      << "last_processed_time must be set";

  // An empty name keeps the last one.
  status.update(kStatusStopping, "");
  EXPECT_NE(file().find("\"last_processed\": \"K0042.INP\""), std::string::npos);
  EXPECT_NE(file().find("\"status\": \"stopping\""), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    auto name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("status.json") && name != "status.json") << name;
  }
}

TEST_F(StatusFile, ErrorCountReachesFileAtNextWriteAndLastErrorStays) {
  status.update(kStatusRunning, "");
  status.recordFileError("Parse error: bad");
  EXPECT_EQ(file().find("last_error"), std::string::npos) << "no write of its own";
  status.update(kStatusRunning, "ok.INP");
  EXPECT_NE(file().find("\"files_error\": 1,"), std::string::npos);
  EXPECT_NE(file().find("\"last_error\": \"Parse error: bad\""), std::string::npos);
}

// Many threads archiving at once share writes; still, when a call returns
// the file holds its change (or a later one), and the last state wins.
TEST_F(StatusFile, ConcurrentUpdatesAreInTheFileWhenTheirCallReturns) {
  auto filesProcessed = [&] {
    const std::string key = "\"files_processed\": ";
    std::string text = file();
    auto at = text.find(key);
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + key.size()));
  };
  std::atomic<int> behind{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 40; ++n) {
          int64_t mine = status.countProcessed();
          status.update(kStatusRunning, "T" + std::to_string(i) + ".INP");
          if (filesProcessed() < mine) ++behind;
        }
      });
    }
  }
  EXPECT_EQ(behind.load(), 0);
  EXPECT_EQ(filesProcessed(), 320);
  EXPECT_EQ(file(), status.json());
}

// A filing's figures under the same word reach the file at once and the
// disk with a later flushed write; a change of the word, a rewrite (the
// hold, the inbox figures, the pipeline settling) and figures whose flush
// is due are flushed before the call returns.
TEST_F(StatusFile, FilingFiguresWaitForALaterFlushEveryOtherChangeIsFlushed) {
  struct Case {
    std::chrono::milliseconds flushEvery;
    std::vector<std::string> changes;
  };
  const std::string flushed = "write status.json (flushed)", plain = "write status.json";
  for (const Case& c :
       {Case{std::chrono::hours(1), {flushed, plain, plain, flushed, flushed}},
        Case{std::chrono::milliseconds(0), {flushed, flushed, flushed, flushed, flushed}}}) {
    SCOPED_TRACE(c.flushEvery.count());
    StatusRecord record{dir.join("status.json"), hold, c.flushEvery};
    testing::FaultyFs disk;
    record.update(kStatusRunning, "");
    record.update(kStatusRunning, "A.INP");
    record.update(kStatusRunning, "B.INP");
    EXPECT_NE(file().find("\"last_processed\": \"B.INP\""), std::string::npos)
        << "in the file when the call returns";
    record.rewrite();
    record.update(kStatusStopping, "C.INP");
    EXPECT_EQ(disk.changes(dir.path()), c.changes);
  }
}

// Under a burst a filing that follows a write closely leaves its figures to
// the next write, which the end of the last task makes; with no task under
// way (a filing at the start, a retried one), after a pause, or with a new
// word, the file is written at once.
TEST_F(StatusFile, FilingsCloseTogetherShareTheWriteOfTheLastTasksEnd) {
  auto shows = [&](const std::string& name) {
    return file().find("\"last_processed\": \"" + name + "\"") != std::string::npos;
  };
  for (auto shareWrite :
       {std::chrono::milliseconds(std::chrono::hours(1)), std::chrono::milliseconds(0)}) {
    SCOPED_TRACE(shareWrite.count());
    const bool shared = shareWrite.count() > 0;
    StatusRecord record{dir.join("status.json"), hold, kStatusFlushEvery, shareWrite};
    record.update(kStatusRunning, "");
    record.taskBegan();
    record.taskBegan();
    record.updateFiled(kStatusRunning, "A.INP");
    record.updateFiled(kStatusRunning, "B.INP");
    EXPECT_EQ(shows("B.INP"), !shared);
    EXPECT_FALSE(record.taskEnded());
    ASSERT_TRUE(record.taskEnded());
    record.rewrite();
    EXPECT_TRUE(shows("B.INP"));
    EXPECT_NE(file().find("\"currently_processing\": 0"), std::string::npos);

    record.updateFiled(kStatusRunning, "C.INP");
    EXPECT_TRUE(shows("C.INP")) << "no task under way";
    record.taskBegan();
    record.updateFiled(kStatusStopping, "D.INP");
    EXPECT_TRUE(shows("D.INP")) << "a new word";
    EXPECT_TRUE(record.taskEnded());
  }
}

TEST_F(StatusFile, PeriodicRefreshCarriesCountersAndKeepsTheWord) {
  timings.statusRefresh = std::chrono::milliseconds(20);
  status.update(kStatusStopping, "");
  std::jthread refresh(
      [&] { updateStatusPeriodically(config, status, timings.statusRefresh, stops.stopToken()); });
  status.recordFileError("File not ready after timeout");
  EXPECT_TRUE(
      testing::eventually([&] { return file().find("\"files_error\": 1") != std::string::npos; },
                          std::chrono::seconds(5)));
  EXPECT_NE(file().find("\"files_error\": 1"), std::string::npos);
  EXPECT_NE(file().find("\"status\": \"stopping\""), std::string::npos);
  stops.stop();
}

}  // namespace
}  // namespace zrn
