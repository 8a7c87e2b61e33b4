// Files come out with the same bytes on every OS: each way the agent writes a
// file passes its bytes through unchanged (no CR LF translation, no
// end-of-file mark, no byte-order mark), and the built executable writes
// the template exactly as the configuration code defines it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "core/config.h"
#include "platform/fs.h"
#include "platform/outfile.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/fixtures.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;

// LF and CR LF line ends, a lone CR, NUL, Ctrl+Z (end of file for a text-mode
// reader on Windows), and UTF-8 with a Cyrillic tax label and "✅".
const std::string kBytes =
    std::string("a\nb\r\nc\rd\0e\x1a", 11) + "\xD0\x95 \xE2\x9C\x85\n{\n  \"x\": 1\n}";

TEST(FileBytes, EveryWriterKeepsTheBytes) {
  testing::TempDir dir;
  const struct {
    const char* name;
    std::function<bool(const std::string& path)> write;
    std::string want;
  } writers[] = {
      {"writeFile", [](const std::string& p) { return platform::writeFile(p, kBytes).has_value(); },
       kBytes},
      {"writeFileAtomic",
       [](const std::string& p) { return platform::writeFileAtomic(p, kBytes).has_value(); },
       kBytes},
      {"OutputFile truncate",
       [](const std::string& p) {
         auto f = platform::OutputFile::open(p, platform::OutputFile::Mode::Truncate);
         return f && (*f)->write(kBytes);
       },
       kBytes},
      {"OutputFile append",
       [](const std::string& p) {
         for (int i = 0; i < 2; ++i) {
           auto f = platform::OutputFile::open(p, platform::OutputFile::Mode::Append);
           if (!f || !(*f)->write(kBytes)) return false;
         }
         return true;
       },
       kBytes + kBytes},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    std::string path = dir.join(std::string(w.name) + ".out");
    ASSERT_TRUE(w.write(path));
    EXPECT_EQ(testing::readFile(path), w.want);
    auto back = platform::readFile(path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, w.want);
  }
}

// The template of a first run, written by the built executable in an empty
// folder, is byte for byte the text the configuration code defines for its
// time stamp and this OS's folders: UTF-8 without byte-order mark, LF line
// ends. The text differs between the OSes only in those folders.
TEST(FileBytes, FirstRunTemplateIsExactlyTheDefinedText) {
  testing::TempDir dir;
  std::string exe = testing::installAgent(dir);
  ASSERT_FALSE(exe.empty()) << "ZRNAGENT is not set (run through CTest)";

  auto r = platform::runProcess(exe, {}, {{}, dir.path()}, std::chrono::minutes(2));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0) << r->err;

  std::string text = testing::readFile(dir.join("config.ini"));
  std::smatch m;
  const std::regex stamp(
      R"(^; Kavrena Configuration\n; Generated: (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\n)");
  ASSERT_TRUE(std::regex_search(text, m, stamp)) << text.substr(0, 80);
  platform::LocalTime t;
  t.year = std::stoi(m[1]);
  t.month = std::stoi(m[2]);
  t.day = std::stoi(m[3]);
  t.hour = std::stoi(m[4]);
  t.minute = std::stoi(m[5]);
  t.second = std::stoi(m[6]);
  EXPECT_EQ(text, defaultConfigText(t, platform::defaultLocations()));
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace zrn
