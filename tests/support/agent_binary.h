// A fixture for tests of the installed zrnagent binary: a copy of it in a
// folder of its own, where it finds its config.ini, and a way to run it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/fixtures.h"

namespace zrn::testing {

class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = installAgent(dir_);
    ASSERT_FALSE(exe_.empty()) << "ZRNAGENT is not set (run through CTest)";
  }

  // Runs the copy with `args` in its folder, at most two minutes.
  platform::ProcessResult run(const std::vector<std::string>& args) {
    auto r = platform::runProcess(exe_, args, {{}, dir_.path()}, std::chrono::minutes(2));
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->timedOut);
    return r.value_or(platform::ProcessResult{});
  }

  std::string configPath() const { return dir_.join("config.ini"); }
  std::string logPath() const { return dir_.join("agent.log"); }

  TempDir dir_;
  std::string exe_;
};

}  // namespace zrn::testing
