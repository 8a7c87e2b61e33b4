#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/faulty_fs.h"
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
  EXPECT_FALSE(freeOfWriters(path).value_or(true));
  ASSERT_TRUE(renameNoReplace(path, moved));
  EXPECT_FALSE(freeOfWriters(moved).value_or(true));
  ::close(writer);
  EXPECT_TRUE(freeOfWriters(moved).value_or(false));

  // A reader does not stand in the way.
  int reader = ::open(moved.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(freeOfWriters(moved).value_or(false));
  ::close(reader);
}

// A full disk, for real (/dev/full) and injected, reads the same.
TEST(PosixFileTest, AnInjectedFullDiskReadsAsARealOne) {
  if (!exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
  auto real = writeFile("/dev/full", "x");
  ASSERT_FALSE(real);
  testing::FaultyFs disk;
  disk.fail(FsOp::Write, std::errc::no_space_on_device);
  auto injected = writeFile("/dev/full", "x");
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error().message(), real.error().message());
  EXPECT_EQ(injected.error().code(), real.error().code());
}

}  // namespace
}  // namespace zrn::platform
