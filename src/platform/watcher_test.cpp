#include "platform/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/watchpath.h"
#include "support/fixtures.h"

namespace zrn::platform {
namespace {

using namespace std::chrono_literals;
using zrn::testing::TempDir;

// Generous: only a broken watcher waits this long.
constexpr auto kPatience = 10s;

// Calls next() until `done` holds for the events so far or `patience`
// passed; returns every event seen.
template <typename W, typename Done>
std::vector<WatchEvent> collectUntil(W& watcher, Done done,
                                     std::chrono::milliseconds patience = kPatience) {
  std::stop_source timeUp;
  std::jthread timer([&](std::stop_token cancelled) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, cancelled, patience, [] { return false; })) timeUp.request_stop();
  });
  std::vector<WatchEvent> events;
  while (!done(events)) {
    auto e = watcher.next(timeUp.get_token());
    if (!e) break;
    events.push_back(std::move(*e));
  }
  timer.request_stop();
  return events;
}

auto hasEvent(const std::string& path, unsigned op) {
  return [path, op](const std::vector<WatchEvent>& events) {
    for (const auto& e : events) {
      if (e.path == path && (e.ops & op)) return true;
    }
    return false;
  };
}

std::string describe(const std::vector<WatchEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    s += e.path + " ops=" + std::to_string(e.ops) + (e.overflow ? " overflow" : "") +
         (e.error ? " error=" + e.error->message() : "") + "\n";
  }
  return s;
}

class DirectoryWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = DirectoryWatcher::create();
    ASSERT_TRUE(w) << w.error().message();
    watcher = std::move(*w);
    ASSERT_TRUE(watcher->add(inbox.path()));
  }

  TempDir inbox;
  TempDir outside;  // on the same volume, for moves into the inbox
  std::unique_ptr<DirectoryWatcher> watcher;
};

TEST_F(DirectoryWatcherTest, WriteInPlaceIsCreateThenWrite) {
  std::string path = inbox.join("K0042.INP");
  ASSERT_TRUE(writeFile(path, "content"));
  auto events = collectUntil(*watcher, hasEvent(path, WatchEvent::Write));
  ASSERT_TRUE(hasEvent(path, WatchEvent::Write)(events)) << describe(events);
  EXPECT_TRUE(hasEvent(path, WatchEvent::Create)(events)) << describe(events);
  EXPECT_TRUE(events.front().has(WatchEvent::Create)) << describe(events);
  for (const auto& e : events) EXPECT_FALSE(e.error || e.overflow);
}

TEST_F(DirectoryWatcherTest, RenameAndMoveIntoTheFolderAreCreate) {
  // An editor or a back office writing "x.inp.tmp" and renaming it.
  std::string tmp = inbox.join("a.inp.tmp"), renamed = inbox.join("a.inp");
  ASSERT_TRUE(writeFile(tmp, "x"));
  ASSERT_TRUE(renameNoReplace(tmp, renamed));
  auto events = collectUntil(*watcher, hasEvent(renamed, WatchEvent::Create));
  EXPECT_TRUE(hasEvent(renamed, WatchEvent::Create)(events)) << describe(events);
  EXPECT_TRUE(hasEvent(tmp, WatchEvent::Rename | WatchEvent::Remove)(events)) << describe(events);

  std::string moved = inbox.join("b.INP");
  ASSERT_TRUE(writeFile(outside.join("b.INP"), "x"));
  ASSERT_TRUE(renameReplace(outside.join("b.INP"), moved));
  events = collectUntil(*watcher, hasEvent(moved, WatchEvent::Create));
  EXPECT_TRUE(hasEvent(moved, WatchEvent::Create)(events)) << describe(events);
}

TEST_F(DirectoryWatcherTest, CopyIntoTheFolderIsCreate) {
  ASSERT_TRUE(writeFile(outside.join("c.inp"), std::string(100000, 'x')));
  std::filesystem::copy_file(pathFromUtf8(outside.join("c.inp")),
                             pathFromUtf8(inbox.join("c.inp")));
  std::string path = inbox.join("c.inp");
  auto events = collectUntil(*watcher, hasEvent(path, WatchEvent::Create));
  EXPECT_TRUE(hasEvent(path, WatchEvent::Create)(events)) << describe(events);
}

TEST_F(DirectoryWatcherTest, WritesToAnExistingFileAndRemoval) {
  std::string path = inbox.join("d.inp");
  ASSERT_TRUE(writeFile(path, "x"));
  collectUntil(*watcher, hasEvent(path, WatchEvent::Write));

  ASSERT_TRUE(writeFile(path, "more"));
  auto events = collectUntil(*watcher, hasEvent(path, WatchEvent::Write));
  EXPECT_TRUE(hasEvent(path, WatchEvent::Write)(events)) << describe(events);

  ASSERT_TRUE(removeFile(path));
  events = collectUntil(*watcher, hasEvent(path, WatchEvent::Remove));
  ASSERT_TRUE(hasEvent(path, WatchEvent::Remove)(events)) << describe(events);
  EXPECT_FALSE(events.back().has(WatchEvent::Create) || events.back().has(WatchEvent::Write));
}

// The watched folder removed is reported once as gone, under its own path;
// a folder made again under its name is another one, watched anew.
TEST_F(DirectoryWatcherTest, TheWatchedFolderRemovedIsReportedGone) {
  const std::string folder = watchEventPath(inbox.path(), "");
  ASSERT_TRUE(writeFile(inbox.join("a.inp"), "A"));
  std::error_code ec;
  std::filesystem::remove_all(pathFromUtf8(folder), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Wine keeps a removed folder in place while a handle to it is open (the
  // watch), and says nothing.
  if (std::filesystem::exists(pathFromUtf8(folder)))
    GTEST_SKIP() << "the removed folder stays while it is watched";
  auto gone = [&](const std::vector<WatchEvent>& events) {
    for (const auto& e : events) {
      if (e.folderGone) return true;
    }
    return false;
  };
  auto events = collectUntil(*watcher, gone);
  ASSERT_TRUE(gone(events)) << describe(events);
  for (const auto& e : events) {
    if (e.folderGone) {
      EXPECT_EQ(e.path, folder) << describe(events);
    }
  }
  // Its handle (Windows) no longer keeps the folder's name taken.
  EXPECT_TRUE(zrn::testing::eventually([&] {
    return !std::filesystem::exists(pathFromUtf8(folder), ec) &&
           std::filesystem::create_directory(pathFromUtf8(folder), ec);
  })) << ec.message();
}

TEST_F(DirectoryWatcherTest, CloseAndStopEndAWaitingNext) {
  std::optional<WatchEvent> got = WatchEvent{};
  std::stop_source stop;
  std::jthread waiter([&] { got = watcher->next(stop.get_token()); });
  std::this_thread::sleep_for(50ms);  // most likely waiting by now; either way it must end
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got.has_value());

  got = WatchEvent{};
  waiter = std::jthread([&] { got = watcher->next({}); });
  std::this_thread::sleep_for(50ms);  // a settle, as above: no signal tells it is waiting
  watcher->close();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  // Closed for good, even with events waiting.
  ASSERT_TRUE(writeFile(inbox.join("e.inp"), "x"));
  EXPECT_FALSE(watcher->next({}).has_value());
}

// A stop wakes next() through a stop callback, and next() then destroys that
// callback, often while the stopping thread is still running it. That must
// end every time: a wake-up lost there leaves the stop waiting for good.
TEST_F(DirectoryWatcherTest, StopEndsAWaitingNextEveryTime) {
  for (int i = 0; i < 500; ++i) {
    std::stop_source stop;
    std::atomic<bool> entered{false}, ended{false};
    std::thread waiter([&] {
      entered = true;
      (void)watcher->next(stop.get_token());
      ended = true;
    });
    while (!entered) std::this_thread::yield();
    stop.request_stop();
    if (!zrn::testing::eventually([&] { return ended.load(); }, kPatience, 1ms)) {
      // The waiter cannot be joined nor left behind the fixture it uses.
      std::fprintf(stderr, "next() did not end after the stop (round %d)\n", i);
      std::fflush(nullptr);
      std::_Exit(1);
    }
    waiter.join();
  }
}

TEST_F(DirectoryWatcherTest, LostEventsAreReportedAsOverflow) {
  // More changes than the OS queues while nobody reads (inotify keeps 16384
  // by default, a Windows buffer some thousands). Whatever the limit, no
  // change may be lost without an overflow event.
  constexpr int kFiles = 6000;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(writeFile(inbox.join("f" + std::to_string(i) + ".inp"), "x"));
  }
  std::set<std::string> seen;
  bool overflow = false;
  collectUntil(
      *watcher,
      [&](const std::vector<WatchEvent>& events) {
        if (events.empty()) return false;
        const auto& e = events.back();
        if (e.overflow) {
          EXPECT_TRUE(e.path.empty());
          overflow = true;
        } else if (e.has(WatchEvent::Create)) {
          seen.insert(e.path);
        }
        return overflow || seen.size() == kFiles;
      },
      60s);
  RecordProperty("overflow", overflow ? "yes" : "no");
  EXPECT_TRUE(overflow || seen.size() == kFiles) << seen.size() << " of " << kFiles;
}

// The agent adds its inbox from a start task that ends once the agent runs:
// the folder stays watched after the thread that added it has ended (the
// system cancels a thread's pending reads when it ends).
TEST(DirectoryWatcherAddTest, FolderAddedByAThreadThatEndedIsStillWatched) {
  TempDir inbox;
  auto w = DirectoryWatcher::create();
  ASSERT_TRUE(w) << w.error().message();
  std::unique_ptr<DirectoryWatcher> watcher = std::move(*w);
  Result<void> added;
  std::thread([&] { added = watcher->add(inbox.path()); }).join();
  ASSERT_TRUE(added) << added.error().message();
  // What changed before the watch was made again may be reported as lost
  // (the agent then scans); what changes after it is reported as usual.
  std::string first = inbox.join("K0001.INP");
  ASSERT_TRUE(writeFile(first, "content"));
  auto firstOrLost = [&](const std::vector<WatchEvent>& events) {
    if (hasEvent(first, WatchEvent::Create)(events)) return true;
    for (const auto& e : events) {
      if (e.overflow) return true;
    }
    return false;
  };
  auto events = collectUntil(*watcher, firstOrLost);
  EXPECT_TRUE(firstOrLost(events)) << describe(events);
  std::string second = inbox.join("K0002.INP");
  ASSERT_TRUE(writeFile(second, "content"));
  auto more = collectUntil(*watcher, hasEvent(second, WatchEvent::Create));
  EXPECT_TRUE(hasEvent(second, WatchEvent::Create)(more)) << describe(more);
  events.insert(events.end(), more.begin(), more.end());
  for (const auto& e : events) EXPECT_FALSE(e.error) << describe(events);
}

TEST(DirectoryWatcherAddTest, MissingFolderIsNotFound) {
  TempDir dir;
  auto watcher = DirectoryWatcher::create();
  ASSERT_TRUE(watcher);
  auto r = (*watcher)->add(dir.join("missing"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isNotFound()) << r.error().message();
}

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeFile(config, "[API]\n"));
    auto w = FileWatcher::create();
    ASSERT_TRUE(w) << w.error().message();
    watcher = std::move(*w);
    ASSERT_TRUE(watcher->add(config));
  }

  auto written() { return hasEvent(config, WatchEvent::Write); }

  TempDir dir;
  std::string config = dir.join("config.ini");
  std::unique_ptr<FileWatcher> watcher;
};

TEST_F(FileWatcherTest, WriteInPlaceIsAWrite) {
  ASSERT_TRUE(writeFile(config, "[API]\nTimeout = 5\n"));
  auto events = collectUntil(*watcher, written());
  EXPECT_TRUE(written()(events)) << describe(events);
}

TEST_F(FileWatcherTest, EditorSaveByRenameOverIsAWriteAndKeepsWatching) {
  for (int save = 0; save < 2; ++save) {
    std::string tmp = dir.join("config.ini.swp");
    ASSERT_TRUE(writeFile(tmp, "[API]\nTimeout = " + std::to_string(save) + "\n"));
    ASSERT_TRUE(renameReplace(tmp, config));
    auto events = collectUntil(*watcher, written());
    ASSERT_TRUE(written()(events)) << "save " << save << "\n" << describe(events);
    for (const auto& e : events) EXPECT_EQ(e.path, config);
  }
}

TEST_F(FileWatcherTest, RemovalAndOtherFilesAreNoWrite) {
  ASSERT_TRUE(removeFile(config));
  ASSERT_TRUE(writeFile(dir.join("other.ini"), "x"));
  ASSERT_TRUE(writeFile(dir.join("status.json"), "{}"));
  // The re-creation is the sentinel: everything before it must be removal.
  ASSERT_TRUE(writeFile(config, "[API]\n"));
  auto events = collectUntil(*watcher, written());
  ASSERT_TRUE(written()(events)) << describe(events);
  ASSERT_GE(events.size(), 2u) << describe(events);
  EXPECT_TRUE(events.front().has(WatchEvent::Remove)) << describe(events);
  for (const auto& e : events) EXPECT_EQ(e.path, config);
  for (size_t i = 0; i + 1 < events.size() && !events[i].has(WatchEvent::Create); ++i) {
    EXPECT_FALSE(events[i].has(WatchEvent::Write)) << describe(events);
  }
}

TEST_F(FileWatcherTest, CloseEndsNext) {
  std::optional<WatchEvent> got = WatchEvent{};
  std::jthread waiter([&] { got = watcher->next({}); });
  std::this_thread::sleep_for(50ms);  // most likely waiting by now; either way it must end
  watcher->close();
  waiter.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace zrn::platform
