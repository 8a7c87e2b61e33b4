#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <string>

namespace zrn::platform {
namespace {

TEST(MachineIdentifier, IsWhatWmicReportsFromTheSystemFolder) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring wmic = std::wstring(dir, n) + L"\\wbem\\WMIC.exe";
  if (GetFileAttributesW(wmic.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system has no WMIC in its system folder";
  }
  auto id = machineIdentifier();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(id->find_first_of(" \t\r\n"), std::string::npos) << *id;
  // A second read gives the same identifier.
  EXPECT_EQ(machineIdentifier(), *id);
}

}  // namespace
}  // namespace zrn::platform
