/*
 * Checks how directory-change records become watch events, without touching a real directory. A
 * helper builds the byte buffer by hand, and the tests pass it to decodeNotifyRecords and compare
 * paths, ops and the overflow flag. The action mapping and the zero-length completion are checked
 * on their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/windows/rdcw.h"

namespace zrn::platform::win {
namespace {

// Lays out records as the system fills the buffer: DWORD-aligned, each
// pointing to the next, the last with NextEntryOffset 0.
std::vector<BYTE> records(const std::vector<std::pair<DWORD, std::wstring>>& items) {
  std::vector<BYTE> buf;
  size_t last = 0;
  for (const auto& [action, name] : items) {
    size_t at = buf.size();
    size_t size = offsetof(FILE_NOTIFY_INFORMATION, FileName) + name.size() * sizeof(wchar_t);
    // Rounds up to a multiple of four: the name "x" needs 12 + 2 = 14 bytes and takes 16.
    // FileNameLength below keeps the unpadded 2.
    size = (size + 3) / 4 * 4;
    buf.resize(at + size);
    FILE_NOTIFY_INFORMATION info{};
    info.Action = action;
    info.FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(buf.data() + at, &info, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    std::memcpy(buf.data() + at + offsetof(FILE_NOTIFY_INFORMATION, FileName), name.data(),
                name.size() * sizeof(wchar_t));
    if (at > 0) {
      // The offset counts from the start of the previous record, which was written with 0 and is
      // patched once a successor exists.
      DWORD next = static_cast<DWORD>(at - last);
      std::memcpy(buf.data() + last, &next, sizeof next);
    }
    last = at;
  }
  return buf;
}

TEST(ReadDirectoryChangesTest, ActionsToOps) {
  EXPECT_EQ(opsFromAction(FILE_ACTION_ADDED), WatchEvent::Create);
  EXPECT_EQ(opsFromAction(FILE_ACTION_RENAMED_NEW_NAME), WatchEvent::Create | WatchEvent::MovedIn);
  EXPECT_EQ(opsFromAction(FILE_ACTION_MODIFIED), WatchEvent::Write);
  EXPECT_EQ(opsFromAction(FILE_ACTION_REMOVED), WatchEvent::Remove);
  EXPECT_EQ(opsFromAction(FILE_ACTION_RENAMED_OLD_NAME), WatchEvent::Rename);
  EXPECT_EQ(opsFromAction(99), 0u);
}

TEST(ReadDirectoryChangesTest, DecodesRecordsWithUtf16Names) {
  auto buf = records({{FILE_ACTION_ADDED, L"K0042.INP"},
                      {FILE_ACTION_RENAMED_OLD_NAME, L"a.tmp"},
                      {FILE_ACTION_RENAMED_NEW_NAME, L"ra\u010Dun.inp"},
                      {99, L"ignored"},
                      {FILE_ACTION_MODIFIED, L"x"}});
  std::deque<WatchEvent> out;
  // The folder already ends in a backslash, so the expected paths show that no second one is
  // added. Of five records four events remain, since action 99 yields none.
  decodeNotifyRecords(buf.data(), static_cast<DWORD>(buf.size()), "C:\\In\\", out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].path, "C:\\In\\K0042.INP");
  EXPECT_EQ(out[0].ops, WatchEvent::Create);
  EXPECT_EQ(out[1].path, "C:\\In\\a.tmp");
  EXPECT_EQ(out[1].ops, WatchEvent::Rename);
  EXPECT_EQ(out[2].path, "C:\\In\\ra\xC4\x8Dun.inp");
  EXPECT_EQ(out[2].ops, WatchEvent::Create | WatchEvent::MovedIn);
  EXPECT_EQ(out[3].path, "C:\\In\\x");
  EXPECT_EQ(out[3].ops, WatchEvent::Write);
  for (const auto& e : out) EXPECT_FALSE(e.overflow);
}

TEST(ReadDirectoryChangesTest, ZeroBytesIsOverflow) {
  std::deque<WatchEvent> out;
  decodeNotifyRecords(nullptr, 0, "C:\\In", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].overflow);
  EXPECT_EQ(out[0].path, "");
}

}  // namespace
}  // namespace zrn::platform::win
