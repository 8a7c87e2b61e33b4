#include "platform/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

namespace zrn::platform {
namespace {

// One test for both signals: the first one caught restores the default
// action, so a process can see one only.
TEST(ShutdownSignalTest, StopTokenThenSignal) {
  ASSERT_TRUE(installShutdownHandlers());

  std::stop_source stop;
  std::string got = "none";
  std::jthread waiter([&] { got = waitForShutdownSignal(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, "");

  // A signal that arrives before anyone waits is kept.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(waitForShutdownSignal({}), "terminated");
}

}  // namespace
}  // namespace zrn::platform
