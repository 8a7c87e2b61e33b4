#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace zrn::platform {
namespace {

// A back office that writes an INP in pieces and keeps it open between them
// must not have a half-written file taken as complete.
TEST(PosixFileTest, AFileAWriterHoldsOpenIsNotReadyWhereverItMoves) {
  testing::TempDir dir;
  std::string path = dir.join("K0042.INP");
  std::string moved = dir.join("moved.INP");
  ASSERT_TRUE(writeFile(path, "V;first half\r\n"));
  int writer = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_FALSE(canOpenReadWrite(path));
  ASSERT_TRUE(renameNoReplace(path, moved));
  EXPECT_FALSE(canOpenReadWrite(moved));
  ::close(writer);
  EXPECT_TRUE(canOpenReadWrite(moved));

  // A reader does not stand in the way.
  int reader = ::open(moved.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(canOpenReadWrite(moved));
  ::close(reader);
}

}  // namespace
}  // namespace zrn::platform
