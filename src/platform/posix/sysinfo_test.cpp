/*
 * Compares machineIdentifier with the first word of the same two files, read here separately and
 * in the same order.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zrn::platform {
namespace {

TEST(MachineIdentifier, IsTheSystemMachineId) {
  std::string expected;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in >> expected) break;
  }
  // Neither file gave a word, so there is nothing to compare with.
  if (expected.empty()) GTEST_SKIP() << "this system has no machine-id file";
  auto id = machineIdentifier();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, expected);
  EXPECT_EQ(id->find_first_of(" \t\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zrn::platform
