#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/posix/inotify.h"

namespace zrn::platform {
namespace {

// Appends one record as the kernel lays it out: header, then the name
// NUL-padded to `len`.
void record(std::string& buf, int wd, uint32_t mask, const std::string& name = "") {
  inotify_event ev{};
  ev.wd = wd;
  ev.mask = mask;
  // Rounds up to a multiple of 16 with room for at least one NUL: 5 characters give 16, 30 give
  // 32.
  ev.len = name.empty() ? 0 : static_cast<uint32_t>((name.size() / 16 + 1) * 16);
  buf.append(reinterpret_cast<const char*>(&ev), sizeof ev);
  std::string padded = name;
  padded.resize(ev.len, '\0');
  buf += padded;
}

TEST(InotifyTest, MasksToOps) {
  struct Case {
    uint32_t mask;
    unsigned ops;
  } cases[] = {
      {IN_CREATE, WatchEvent::Create},
      {IN_MOVED_TO, WatchEvent::Create | WatchEvent::MovedIn},
      {IN_MODIFY, WatchEvent::Write},
      {IN_CLOSE_WRITE, WatchEvent::Write | WatchEvent::Closed},
      {IN_DELETE, WatchEvent::Remove},
      {IN_DELETE_SELF, WatchEvent::Remove},
      {IN_MOVED_FROM, WatchEvent::Rename},
      {IN_MOVE_SELF, WatchEvent::Rename},
      {IN_ATTRIB, WatchEvent::Chmod},
      {IN_OPEN, 0},
      {IN_CLOSE_NOWRITE, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(opsFromInotifyMask(c.mask), c.ops) << std::hex << c.mask;
}

TEST(InotifyTest, DecodesRecordsOverflowAndIgnoredWatches) {
  std::string buf;
  record(buf, 1, IN_CREATE, "a.inp");
  record(buf, -1, IN_Q_OVERFLOW);
  record(buf, 1, IN_MOVED_FROM, "a-name-longer-than-sixteen.inp");
  record(buf, 2, IN_MODIFY, "unknown-watch");
  record(buf, 1, IN_DELETE_SELF);
  record(buf, 1, IN_IGNORED);
  record(buf, 1, IN_MODIFY, "after-ignored");

  std::unordered_map<int, std::string> dirs{{1, "/in/box/"}};
  std::deque<WatchEvent> out;
  decodeInotifyRecords(buf.data(), buf.size(), dirs, out);

  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].path, "/in/box/a.inp");
  EXPECT_EQ(out[0].ops, WatchEvent::Create);
  EXPECT_FALSE(out[0].overflow);
  EXPECT_TRUE(out[1].overflow);
  EXPECT_EQ(out[1].path, "");
  EXPECT_EQ(out[2].path, "/in/box/a-name-longer-than-sixteen.inp");
  EXPECT_EQ(out[2].ops, WatchEvent::Rename);
  EXPECT_EQ(out[3].path, "/in/box");
  EXPECT_EQ(out[3].ops, WatchEvent::Remove);
  EXPECT_TRUE(out[3].folderGone) << "one event says the folder went, not two";
  EXPECT_FALSE(out[0].folderGone || out[1].folderGone || out[2].folderGone);
  EXPECT_TRUE(dirs.empty());
}

// The folder renamed away is gone for its path at once (the kernel's watch
// follows it to its new name, whose events concern this path no more); a
// watch that ends without a removal (an unmount) says the folder went too.
TEST(InotifyTest, AFolderMovedAwayOrUnwatchedIsGone) {
  std::string buf;
  record(buf, 1, IN_MOVE_SELF);
  record(buf, 1, IN_CREATE, "put-into-the-moved-folder.inp");
  record(buf, 2, IN_UNMOUNT);
  record(buf, 2, IN_IGNORED);

  std::unordered_map<int, std::string> dirs{{1, "/shop/Inbox"}, {2, "/mnt/share/Inbox"}};
  std::deque<WatchEvent> out;
  decodeInotifyRecords(buf.data(), buf.size(), dirs, out);

  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].path, "/shop/Inbox");
  EXPECT_EQ(out[0].ops, WatchEvent::Rename);
  EXPECT_TRUE(out[0].folderGone);
  EXPECT_EQ(out[1].path, "/mnt/share/Inbox");
  EXPECT_TRUE(out[1].folderGone);
  EXPECT_TRUE(dirs.empty());
}

}  // namespace
}  // namespace zrn::platform
