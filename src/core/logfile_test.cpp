#include "core/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/paths.h"
#include "support/faulty_fs.h"
#include "support/fixtures.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;

// "line 0042 xxxx...\n", `width` bytes in all.
std::string numbered(int n, size_t width = 100) {
  std::string line = "line " + std::to_string(10000 + n) + " ";
  line.resize(width - 1, 'x');
  return line + "\n";
}

class LogFileTest : public ::testing::Test {
 protected:
  std::string path() const { return dir.join("agent.log"); }
  std::string backup(int n) const { return LogFile::backupPath(path(), n); }
  bool exists(const std::string& p) const { return fs::exists(platform::pathFromUtf8(p)); }
  uint64_t size(const std::string& p) const { return fs::file_size(platform::pathFromUtf8(p)); }

  // The lines of the file and its backups, oldest first.
  std::vector<std::string> allLines(int backups) const {
    std::string text;
    for (int n = backups; n >= 1; --n) {
      if (exists(backup(n))) text += testing::readFile(backup(n));
    }
    text += testing::readFile(path());
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end + 1 - start));
      start = end + 1;
    }
    return lines;
  }

  testing::TempDir dir;
};

// Each file stays within the limit, the newest lines are in the file itself,
// the older ones in order behind it, and no more backups are kept than
// asked for.
TEST_F(LogFileTest, RotatesWithinTheLimitAndKeepsTheNewestBackups) {
  for (int backups : {0, 1, 3}) {
    SCOPED_TRACE(backups);
    for (const auto& e : fs::directory_iterator(platform::pathFromUtf8(dir.path()))) {
      fs::remove(e.path());
    }
    auto file = LogFile::open(path(), {1000, backups});
    ASSERT_TRUE(file) << file.error().message();
    for (int i = 0; i < 75; ++i) ASSERT_TRUE((*file)->write(numbered(i)));

    // 75 lines of 100 bytes: ten to a file, the last five in the file.
    EXPECT_EQ(size(path()), 500u);
    for (int n = 1; n <= backups; ++n) EXPECT_EQ(size(backup(n)), 1000u) << n;
    EXPECT_FALSE(exists(backup(backups + 1)));
    auto lines = allLines(backups);
    ASSERT_EQ(lines.size(), 5u + 10u * backups);
    const int first = 75 - static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], numbered(first + int(i)));
  }
}

TEST_F(LogFileTest, ContinuesAnExistingFileAndHonoursNewLimits) {
  testing::writeFile(path(), std::string(950, 'a') + "\n");
  {
    auto file = LogFile::open(path(), {1000, 5});
    ASSERT_TRUE(file);
    // 951 bytes already there: the next line starts a new file.
    ASSERT_TRUE((*file)->write(numbered(0)));
    EXPECT_EQ(size(backup(1)), 951u);
    EXPECT_EQ(testing::readFile(path()), numbered(0));
    for (int i = 1; i < 40; ++i) ASSERT_TRUE((*file)->write(numbered(i)));
    EXPECT_TRUE(exists(backup(3)));

    // Fewer backups: the surplus goes at the next rotation.
    (*file)->setLimits({1000, 1});
    for (int i = 40; i < 50; ++i) ASSERT_TRUE((*file)->write(numbered(i)));
    EXPECT_TRUE(exists(backup(1)));
    EXPECT_FALSE(exists(backup(2)));
    EXPECT_FALSE(exists(backup(3)));

    // No limit: the file grows.
    (*file)->setLimits({0, 1});
    const uint64_t before = size(path());
    for (int i = 50; i < 80; ++i) ASSERT_TRUE((*file)->write(numbered(i)));
    EXPECT_EQ(size(path()), before + 3000u);
  }
}

// A file that cannot be renamed (on Windows: a reader that does not share
// deletion) keeps every line; the failure is told once, and the rotation
// happens once the rename works again.
TEST_F(LogFileTest, RefusedRenameKeepsEveryLineAndTellsOnce) {
  std::vector<std::string> lines;
  Logger log("", {[&](std::string_view line) {
               lines.emplace_back(line);
               return true;
             }},
             LogFile::open(path(), {1000, 2}).value());
  {
    testing::FaultyFs disk;
    disk.fail(platform::FsOp::Rename, std::errc::permission_denied);
    for (int i = 0; i < 30; ++i) log.log(numbered(i, 80));
    EXPECT_FALSE(exists(backup(1)));
    int warnings = 0;
    for (const auto& l : lines)
      warnings += l.find("WARNING: Failed to rotate the log file: ") != l.npos;
    EXPECT_EQ(warnings, 1);
  }
  for (int i = 30; i < 60; ++i) log.log(numbered(i, 80));
  EXPECT_TRUE(exists(backup(1)));
  EXPECT_LE(size(path()), 1000u);
  const std::string all =
      testing::readFile(backup(2)) + testing::readFile(backup(1)) + testing::readFile(path());
  EXPECT_NE(all.find(numbered(59, 80)), std::string::npos);
}

// Lines of several threads are each written whole, once, with the
// rotations in between.
TEST_F(LogFileTest, ConcurrentLinesAreKeptWholeAcrossRotations) {
  constexpr int kThreads = 4, kLines = 300;
  auto file = LogFile::open(path(), {5000, 1000});
  ASSERT_TRUE(file);
  Logger log("", {}, std::move(*file));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.log(numbered(t * kLines + i, 60));
      });
    }
  }
  std::set<std::string> seen;
  int files = 0;
  for (int n = 1; exists(backup(n)); ++n) {
    ++files;
    EXPECT_LE(size(backup(n)), 5000u);
  }
  EXPECT_GT(files, 10);
  for (const auto& line : allLines(files)) {
    // "YYYY/MM/DD HH:MM:SS " then the message.
    ASSERT_GT(line.size(), 20u) << line;
    std::string message = line.substr(20);
    EXPECT_TRUE(message.starts_with("line 1") && message.size() == 60) << line;
    EXPECT_TRUE(seen.insert(message).second) << "twice: " << line;
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

}  // namespace
}  // namespace zrn
