#include "platform/lock.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace zrn::platform {
namespace {

// The lock belongs to its handle: a second handle, even of this process, is
// refused and told who holds it; once the holder lets go the file is free
// again, with no file to clean up in between.
TEST(InstanceLockTest, SecondHandleIsRefusedUntilTheFirstLetsGo) {
  zrn::testing::TempDir dir;
  std::string path = dir.join("zrnagent.lock");
  auto first = InstanceLock::acquire(path);
  ASSERT_TRUE(first) << first.error().error.message();

  auto second = InstanceLock::acquire(path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held) << second.error().error.message();
  EXPECT_EQ(second.error().holder, currentProcessId());

  first->reset();
  auto third = InstanceLock::acquire(path);
  EXPECT_TRUE(third) << third.error().error.message();
}

TEST(InstanceLockTest, MissingFolderIsAnErrorNotARefusal) {
  zrn::testing::TempDir dir;
  auto lock = InstanceLock::acquire(dir.join("missing/zrnagent.lock"));
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().held);
  EXPECT_TRUE(lock.error().error.isNotFound()) << lock.error().error.message();
}

TEST(InstanceLockTest, HolderIsReadFromTheText) {
  EXPECT_EQ(holderFromLockText("4242\n"), 4242);
  EXPECT_EQ(holderFromLockText("17\r\n"), 17);
  EXPECT_EQ(holderFromLockText(""), std::nullopt);
  EXPECT_EQ(holderFromLockText("x"), std::nullopt);
  EXPECT_EQ(holderFromLockText("0\n"), std::nullopt);
}

}  // namespace
}  // namespace zrn::platform
