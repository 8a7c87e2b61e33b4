#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace zrn::platform {
namespace {

// WMIC, the firmware's SMBIOS table or the registry: one of them answers on
// any Windows (under Wine, only the registry does).
TEST(MachineIdentifier, IsAvailableTrimmedAndStable) {
  auto id = machineIdentifier();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(id->find_first_of(" \t\r\n"), std::string::npos) << *id;
  EXPECT_EQ(machineIdentifier(), *id);
}

}  // namespace
}  // namespace zrn::platform
