/*
 * Runs the permission calls against a real temporary folder and reads the results back from the
 * file system. The folder starts open to all users, is protected, and is then checked again. A
 * last call with an unknown group covers the failure path.
 */
#include "platform/access.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace zrn::platform {
namespace {

// Masks off the file type, so that results compare directly with octal modes such as 0755.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A folder that all users may write is named so; once protected, nobody but
// its owner may change it, config.ini is 0600, and the inbox lets the group
// write.
TEST(PosixPermissions, ProtectedInstallationLeavesChangesToItsOwner) {
  testing::TempDir dir;
  const std::string home = dir.path();
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  auto before = nonAdministratorWriters(home);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_NE(std::find(before->begin(), before->end(), "all users"), before->end());

  const std::string config = dir.join("config.ini");
  std::ofstream(config) << "[API]\n";
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  const std::string inbox = dir.join("Inbox");
  // The process's own group is used because an owner without root rights may give a file only to a
  // group it belongs to.
  const struct group* own = ::getgrgid(::getgid());
  ASSERT_NE(own, nullptr);
  auto done = protectInstallation(home, config, inbox, own->gr_name);
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_EQ(modeOf(home), 0755u);
  EXPECT_EQ(modeOf(config), 0600u);
  // Only the group bits are compared, as the umask can change what mkdir grants to others.
  EXPECT_EQ(modeOf(inbox) & 0070, 0070u);
  auto after = nonAdministratorWriters(home);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->empty()) << after->front();

  // The inbox exists by now, which mkdir's EEXIST lets pass, so the call gets as far as the group
  // lookup.
  auto unknown = protectInstallation(home, config, inbox, "no-such-group-4711");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("no-such-group-4711"), std::string::npos);
}

}  // namespace
}  // namespace zrn::platform
