// The one translation of Windows error codes and strings that every Windows
// platform file uses: log lines and error files read its texts, and the
// decisions (file missing? refused? there already?) read its error kinds.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "platform/windows/winutil.h"

namespace zrn::platform::win {
namespace {

// The shape every text of the system has here: no line end, no final full
// stop, and never the number form where the system has a text.
void expectCleanText(const std::string& text) {
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '.') << text;
  EXPECT_NE(text.back(), '\n') << text;
  EXPECT_NE(text.back(), '\r') << text;
  EXPECT_NE(text.back(), ' ') << text;
}

TEST(WindowsErrorTest, CodesCarryTheirKindAndTheSystemText) {
  struct Case {
    DWORD code;
    std::error_code kind;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, std::make_error_code(std::errc::no_such_file_or_directory)},
      {ERROR_PATH_NOT_FOUND, std::make_error_code(std::errc::no_such_file_or_directory)},
      {ERROR_ACCESS_DENIED, std::make_error_code(std::errc::permission_denied)},
      {ERROR_FILE_EXISTS, std::make_error_code(std::errc::file_exists)},
      {ERROR_ALREADY_EXISTS, std::make_error_code(std::errc::file_exists)},
      {ERROR_SHARING_VIOLATION, std::error_code(ERROR_SHARING_VIOLATION, std::system_category())},
      {ERROR_DISK_FULL, std::error_code(ERROR_DISK_FULL, std::system_category())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto text = systemText(c.code);
    ASSERT_TRUE(text.has_value());
    expectCleanText(*text);
    EXPECT_EQ(systemMessage(c.code), *text);
    Error e = windowsError("rename Inbox/K0042.INP", c.code);
    EXPECT_EQ(e.message(), "rename Inbox/K0042.INP: " + *text);
    EXPECT_EQ(e.code(), c.kind);
    EXPECT_EQ(e.isNotFound(), c.code == ERROR_FILE_NOT_FOUND || c.code == ERROR_PATH_NOT_FOUND);
  }
}

TEST(WindowsErrorTest, ACodeWithoutTextIsNamedByItsNumber) {
  // The customer bit: no system module defines such a code.
  const DWORD code = 0x20000001;
  EXPECT_EQ(systemText(code), std::nullopt);
  EXPECT_EQ(systemMessage(code), "Windows error 536870913");
  EXPECT_EQ(windowsError("open K0042.INP", code).message(),
            "open K0042.INP: Windows error 536870913");
}

TEST(WindowsStringTest, ConvertsBetweenUtf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::wstring wide;
  };
  const Case cases[] = {
      {"", L""},
      {"K0042.INP", L"K0042.INP"},
      {"Ra\xC4\x8Duni/\xC4\x8C\xC4\x87\xC5\xBE \xE2\x82\xAC",
       L"Ra\u010Duni/\u010C\u0107\u017E \u20AC"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},  // outside the BMP: a surrogate pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(wideFromUtf8(c.utf8), c.wide);
    EXPECT_EQ(utf8FromWide(c.wide), c.utf8);
  }
  // Invalid input is replaced, not refused.
  EXPECT_EQ(wideFromUtf8("a\xFF"
                         "b"),
            L"a\uFFFDb");
}

}  // namespace
}  // namespace zrn::platform::win
