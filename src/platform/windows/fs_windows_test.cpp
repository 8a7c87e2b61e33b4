// Behaviour that only Windows has: files held open by a writer, and the
// system's own case-insensitive, short-name-aware wildcard matching.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/windows/winutil.h"
#include "support/fixtures.h"

namespace zrn::platform {
namespace {

using zrn::testing::TempDir;

// A writer that keeps the file open and lets others read only, as a back
// office writing an INP file does.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path)
      : h_(CreateFileW(win::wideFromUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

TEST(WindowsFileTest, AFileHeldByAWriterCannotBeOpenedOrMoved) {
  TempDir dir;
  std::string path = dir.join("K0042.INP");
  {
    HeldFile writer(path);
    ASSERT_TRUE(writer.ok());
    EXPECT_FALSE(freeOfWriters(path).value_or(true));
    auto moved = renameReplace(path, dir.join("moved.INP"));
    ASSERT_FALSE(moved);
    EXPECT_FALSE(moved.error().isNotFound()) << moved.error().message();
    EXPECT_EQ(
        moved.error().message().rfind("rename " + path + " " + dir.join("moved.INP") + ": ", 0), 0u)
        << moved.error().message();
    // A reader that allows everything does not stand in the way.
    EXPECT_TRUE(readFile(path));
  }
  EXPECT_TRUE(freeOfWriters(path).value_or(false));
  EXPECT_TRUE(renameReplace(path, dir.join("moved.INP")));
}

TEST(WindowsFileTest, ListingIgnoresShortNamesAndCaseFolding) {
  TempDir dir;
  // Its 8.3 name (LONGNA~1.INP) matches "*.INP" for the system's matcher.
  ASSERT_TRUE(writeFile(dir.join("longname-file.inpx"), "x"));
  ASSERT_TRUE(writeFile(dir.join("a.inp"), "x"));
  EXPECT_EQ(listMatching(dir.path(), "*.INP"), std::vector<std::string>{});
  EXPECT_EQ(listMatching(dir.path(), "*.inp"), std::vector<std::string>{"a.inp"});
}

}  // namespace
}  // namespace zrn::platform
