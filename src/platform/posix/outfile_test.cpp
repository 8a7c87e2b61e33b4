/*
 * Opens one file four times in different modes and checks its final content and permission bits.
 */
#include "platform/outfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace zrn::platform {
namespace {

TEST(PosixOutputFile, CreatedWith0644AndAppendedOrTruncated) {
  testing::TempDir dir;
  // Fixes the umask, which would otherwise filter the creation mode and make the 0644 check depend
  // on the environment.
  mode_t old = ::umask(022);
  std::string path = dir.join("f.txt");
  // The truncating third open discards two lines and writes one; the last append makes it two.
  for (auto mode : {OutputFile::Mode::Append, OutputFile::Mode::Append, OutputFile::Mode::Truncate,
                    OutputFile::Mode::Append}) {
    auto f = OutputFile::open(path, mode);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_TRUE((*f)->write("x\n"));
  }
  ::umask(old);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(testing::readFile(path), "x\nx\n");
}

}  // namespace
}  // namespace zrn::platform
