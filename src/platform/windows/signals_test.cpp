/*
 * Checks that waitForShutdownSignal returns the right name for each way a wait can end: a stop
 * token, Ctrl+Break and a stop request. The token case runs in this process on a second thread.
 * The other two start this executable again, filtered to the same test, with an environment
 * variable that sends the test body down its child branch. The child installs the handlers,
 * creates a ".ready" file, waits, and writes the name it got to a file that the parent compares
 * after the child ends.
 */
#include "platform/signals.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/windows/winutil.h"
#include "support/fixtures.h"

namespace zrn::platform {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownSignalTest, StopTokenEndsTheWait) {
  ASSERT_TRUE(installShutdownHandlers());
  std::stop_source stop;
  std::string got = "none";
  std::jthread waiter([&] { got = waitForShutdownSignal(stop.get_token()); });
  // The stop may come before or after the thread starts waiting; both must end with an empty name.
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(got, "");
}

// Ctrl+Break goes to a whole process group, so it is sent to a child in a
// group of its own: this test program again, which waits for the signal and
// writes what it got into a file.
TEST(ShutdownSignalTest, CtrlBreakInAChildProcess) {
  if (const char* out = std::getenv("ZRN_SIGNAL_CHILD_OUT")) {
    ASSERT_TRUE(installShutdownHandlers());
    // Written only after the handlers are in place, so the parent's signal cannot hit a child that
    // would just die. A signal before the wait begins is kept by the event.
    ASSERT_TRUE(writeFile(std::string(out) + ".ready", ""));
    std::string got = waitForShutdownSignal({});
    ASSERT_TRUE(writeFile(out, got));
    return;
  }

  zrn::testing::TempDir dir;
  std::string out = dir.join("signal.txt");
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  std::wstring cmd =
      L"\"" + std::wstring(exe) + L"\" --gtest_filter=ShutdownSignalTest.CtrlBreakInAChildProcess";
  SetEnvironmentVariableW(L"ZRN_SIGNAL_CHILD_OUT", win::wideFromUtf8(out).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The new group's id is the child's process id, which GenerateConsoleCtrlEvent takes below.
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE,
                                CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi);
  // Cleared before any assertion can return, or a later run in this process would take the child
  // branch.
  SetEnvironmentVariableW(L"ZRN_SIGNAL_CHILD_OUT", nullptr);
  ASSERT_TRUE(started);
  // Up to 600 * 50 ms = 30 s for the child to get ready.
  for (int i = 0; i < 600 && !exists(out + ".ready"); ++i) std::this_thread::sleep_for(50ms);
  bool ready = exists(out + ".ready");
  bool sent = ready && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId);
  if (!sent || WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0)
    TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Assertions return from the test at once, so they come after the child has ended and its
  // handles are closed.
  ASSERT_TRUE(ready);
  if (!sent) GTEST_SKIP() << "no console to send Ctrl+Break through";
  auto got = readFile(out);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "break");
}

// What Process::terminate sends to an agent run, console or not.
TEST(ShutdownSignalTest, StopRequestFromAnotherProgram) {
  if (const char* out = std::getenv("ZRN_STOP_CHILD_OUT")) {
    ASSERT_TRUE(installShutdownHandlers());
    ASSERT_TRUE(writeFile(std::string(out) + ".ready", ""));
    ASSERT_TRUE(writeFile(out, waitForShutdownSignal({})));
    return;
  }
  zrn::testing::TempDir dir;
  std::string out = dir.join("signal.txt");
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  auto child = Process::spawn(win::utf8FromWide(exe),
                              {"--gtest_filter=ShutdownSignalTest.StopRequestFromAnotherProgram"},
                              {{{"ZRN_STOP_CHILD_OUT", out}}, ""});
  ASSERT_TRUE(child) << child.error().message();
  for (int i = 0; i < 600 && !exists(out + ".ready"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(exists(out + ".ready")) << (*child)->out();
  EXPECT_TRUE((*child)->terminate());
  auto code = (*child)->waitFor(30s);
  ASSERT_TRUE(code);
  // Zero means the child left its wait and passed its own assertions.
  EXPECT_EQ(*code, 0) << (*child)->out();
  EXPECT_EQ(readFile(out).value_or("none"), "stop request");
}

}  // namespace
}  // namespace zrn::platform
