// Permissions under the Windows security model: what the agent and the
// installer's custom action set is read back from the system. Wine keeps no
// security descriptor of its own for a file: it turns a DACL into the Unix
// permission bits (only ever adding bits to a file that exists) and reads
// back one made from them, so under Wine these tests check what the bits
// can say (nobody else may read a new owner-only file) and Windows checks
// the DACLs themselves.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/access.h"
#include "platform/outfile.h"
#include "platform/windows/security.h"
#include "platform/windows/winutil.h"
#include "support/fixtures.h"

namespace zrn::platform {
namespace {

using zrn::testing::TempDir;

std::wstring dacl(const std::string& path) {
  auto text = win::daclSddl(win::wideFromUtf8(path));
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::wstring();
}

std::string narrow(const std::wstring& s) { return win::utf8FromWide(s); }

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void writeFile(const std::string& path, OutputFile::Access access) {
  auto file = OutputFile::open(path, OutputFile::Mode::Truncate, access);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->write("Token = secret\n"));
}

// The Windows form of 0600: a protected DACL (nothing inherited from the
// folder) that lists administrators, SYSTEM and the writer alone, on a new
// file and on one that had its folder's permissions before.
TEST(WindowsPermissions, OwnerOnlyFileAdmitsAdministratorsSystemAndTheWriterAlone) {
  TempDir dir;
  const std::string fresh = dir.join("config.ini");
  writeFile(fresh, OutputFile::Access::OwnerOnly);
  EXPECT_EQ(narrow(win::ownerOnlySddl()).rfind("D:P(A;;FA;;;SY)(A;;FA;;;BA)", 0), 0u);
  if (underWine()) {
    // Everyone (WD) stands for the Unix "other" bits.
    EXPECT_EQ(narrow(dacl(fresh)).find(";WD)"), std::string::npos) << narrow(dacl(fresh));
    return;
  }
  EXPECT_EQ(narrow(dacl(fresh)), narrow(win::ownerOnlySddl()));

  const std::string existing = dir.join("old.ini");
  writeFile(existing, OutputFile::Access::Shared);
  ASSERT_TRUE(win::setDacl(win::wideFromUtf8(existing), L"D:(A;;FA;;;WD)"));
  writeFile(existing, OutputFile::Access::OwnerOnly);
  EXPECT_EQ(narrow(dacl(existing)), narrow(win::ownerOnlySddl()));
}

// A folder that ordinary users may write is named with them; once protected
// as Program Files, only administrators may change it, config.ini is theirs
// and SYSTEM's alone, and the inbox admits the given group to write.
TEST(WindowsPermissions, ProtectedInstallationLeavesChangesToAdministrators) {
  TempDir dir;
  const std::string home = dir.path();
  // As a folder right under C:\ inherits it on Windows.
  ASSERT_TRUE(win::setDacl(win::wideFromUtf8(home), L"D:(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;AU)"));
  auto before = nonAdministratorWriters(home);
  ASSERT_TRUE(before) << before.error().message();
  if (!underWine()) {
    ASSERT_EQ(before->size(), 1u);
    EXPECT_NE((*before)[0].find("Authenticated Users"), std::string::npos) << (*before)[0];
  }

  const std::string config = dir.join("config.ini");
  writeFile(config, OutputFile::Access::Shared);
  const std::string inbox = dir.join("Inbox");
  auto done = protectInstallation(home, config, inbox, "Users");
  ASSERT_TRUE(done) << done.error().message();

  // A group the system does not know is an error that names it.
  auto unknown = protectInstallation(home, config, inbox, "No Such Group 4711");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("No Such Group 4711"), std::string::npos);
  if (underWine()) return;

  EXPECT_EQ(narrow(dacl(home)), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  EXPECT_EQ(narrow(dacl(config)), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  auto after = nonAdministratorWriters(home);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->empty()) << (*after)[0];

  auto inboxWriters = nonAdministratorWriters(inbox);
  ASSERT_TRUE(inboxWriters) << inboxWriters.error().message();
  ASSERT_EQ(inboxWriters->size(), 1u);
  EXPECT_NE((*inboxWriters)[0].find("Users"), std::string::npos) << (*inboxWriters)[0];
}

}  // namespace
}  // namespace zrn::platform
