#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/console.h"
#include "platform/paths.h"
#include "support/fixtures.h"

namespace zrn::platform {
namespace {

using namespace std::chrono_literals;

// The test executable doubles as the child program: started with
// ZRN_PROCESS_CHILD set, it does what that names and exits before any test
// runs.
//   args    each argument on its own line, ZRN_EXTRA on stderr, exit ZRN_EXIT
//   env     the value of the variable ZRN_SHOW names
//   cwd     the working folder
//   flood   1 MiB to each of stdout and stderr
//   sleep   "ready", then waits a minute and exits 3
int childMain() {
  const char* mode = std::getenv("ZRN_PROCESS_CHILD");
  if (!mode) return 0;
  std::string m = mode;
  if (m == "args") {
    std::string text;
    for (const auto& a : commandLineArguments()) text += a + "\n";
    writeStdout(text);
    const char* extra = std::getenv("ZRN_EXTRA");
    writeStderr(extra ? extra : "(unset)");
    const char* code = std::getenv("ZRN_EXIT");
    std::_Exit(code ? std::atoi(code) : 0);
  }
  if (m == "env") {
    const char* value = std::getenv(std::getenv("ZRN_SHOW"));
    writeStdout(value ? value : "(unset)");
    std::_Exit(0);
  }
  if (m == "cwd") {
    writeStdout(utf8FromPath(std::filesystem::current_path()));
    std::_Exit(0);
  }
  if (m == "flood") {
    std::string block(1 << 20, 'o');
    writeStdout(block);
    writeStderr(std::string(1 << 20, 'e'));
    std::_Exit(0);
  }
  if (m == "sleep") {
    writeStdout("ready\n");
    std::this_thread::sleep_for(60s);
    std::_Exit(3);
  }
  std::_Exit(100);
}
const int kChild = childMain();

std::string self() { return executablePath().value(); }

ProcessOptions child(const std::string& mode) { return {{{"ZRN_PROCESS_CHILD", mode}}, {}}; }

TEST(RunProcess, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {"plain",      "two words",
                                         "",           "with \"quotes\"",
                                         "trailing\\", "back\\\\\"slash\\",
                                         "tab\there",  "\xC4\x8C\xC4\x87\xC5\xBE \xE2\x82\xAC",
                                         "%PATH%",     "$HOME",
                                         "a;b|c&d"};
  auto opts = child("args");
  opts.environment.emplace_back("ZRN_EXTRA", "x = y");
  opts.environment.emplace_back("ZRN_EXIT", "7");
  auto r = runProcess(self(), args, opts);
  ASSERT_TRUE(r) << r.error().message();
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(r->out, want);
  EXPECT_EQ(r->err, "x = y");
  EXPECT_EQ(r->exitCode, 7);
  EXPECT_FALSE(r->timedOut);
}

// A variable this process has (PATH) is replaced in the child, not doubled:
// a doubled one would leave the child reading the inherited value.
TEST(RunProcess, ReplacesInheritedVariable) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  auto r = runProcess(
      self(), {}, {{{"ZRN_PROCESS_CHILD", "env"}, {"ZRN_SHOW", "PATH"}, {"PATH", "zrn-new"}}, {}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "zrn-new");
}

TEST(RunProcess, WorkingFolder) {
  testing::TempDir dir;
  auto opts = child("cwd");
  opts.workingDir = dir.path();
  auto r = runProcess(self(), {}, opts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::filesystem::equivalent(pathFromUtf8(r->out), pathFromUtf8(dir.path())))
      << r->out;
}

TEST(RunProcess, CapturesLargeOutputOnBothStreams) {
  auto r = runProcess(self(), {}, child("flood"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::string(1 << 20, 'o'));
  EXPECT_EQ(r->err, std::string(1 << 20, 'e'));
  EXPECT_EQ(r->exitCode, 0);
}

TEST(RunProcess, TimeLimitKillsTheChild) {
  auto r = runProcess(self(), {}, child("sleep"), 300ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->exitCode, -1);
}

// A stop ends the run at once, whether it came before the start or comes
// from another thread: the child (which would sleep a minute) is killed.
TEST(RunProcess, StopKillsTheChildAndCancelsTheRun) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "stop before the start" : "stop from another thread");
    std::stop_source stop;
    if (before) stop.request_stop();
    Result<ProcessResult> r;
    {
      std::jthread run([&] { r = runProcess(self(), {}, child("sleep"), {}, stop.get_token()); });
      stop.request_stop();
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().message();
    EXPECT_EQ(r.error().message(), "context canceled");
  }
}

TEST(RunProcess, MissingProgramOrFolderIsAnError) {
  testing::TempDir dir;
  auto missing = runProcess(dir.join("no-such-program"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("fork/exec " + dir.join("no-such-program")))
      << missing.error().message();
  EXPECT_TRUE(missing.error().isNotFound());

  auto opts = child("cwd");
  opts.workingDir = dir.join("no-such-folder");
  EXPECT_FALSE(runProcess(self(), {}, opts));
}

TEST(BackgroundProcess, TerminateAndKill) {
  for (bool gentle : {true, false}) {
    auto p = Process::spawn(self(), {}, child("sleep"));
    ASSERT_TRUE(p) << p.error().message();
    Process& proc = **p;
    EXPECT_GT(proc.pid(), 0);
    EXPECT_EQ(proc.waitFor(0ms), std::nullopt);
    // Wait for the child to be up, so the request meets a running program.
    EXPECT_TRUE(testing::eventually([&] { return !proc.out().empty(); }));
    EXPECT_EQ(proc.out(), "ready\n");
    if (gentle) {
      proc.terminate();
    } else {
      proc.kill();
    }
    auto code = proc.waitFor(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 3);  // ended early, not by its own exit
    EXPECT_FALSE(proc.terminate());
  }
}

TEST(BackgroundProcess, DestructorEndsARunningChild) {
  auto p = Process::spawn(self(), {}, child("sleep"));
  ASSERT_TRUE(p);
  p->reset();  // must not wait the child's minute
  SUCCEED();
}

}  // namespace
}  // namespace zrn::platform
