#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

HANDLE gSignalled = nullptr;    // auto-reset: set by the handler, taken by one wait
HANDLE gStopRequest = nullptr;  // named; set by another program (Process::terminate)
std::atomic<DWORD> gKind{0};
std::atomic<bool> gCaught{false};

// Called by the system on a thread of its own. Nothing in here may throw:
// an exception cannot unwind through the system's frames.
BOOL WINAPI onConsoleControl(DWORD type) noexcept {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  // A second request gets the default handling, which ends the process.
  if (gCaught.exchange(true)) return FALSE;
  gKind.store(type);
  SetEvent(gSignalled);
  if (type == CTRL_CLOSE_EVENT) {
    // The process ends as soon as this returns; holding on gives the stop
    // the few seconds the system allows. The end of main ends this thread.
    Sleep(INFINITE);
  }
  return TRUE;
}

Result<void> install() {
  gSignalled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!gSignalled) return fail(win::windowsError("create signal event", GetLastError()));
  if (!SetConsoleCtrlHandler(onConsoleControl, TRUE)) {
    return fail(win::windowsError("SetConsoleCtrlHandler", GetLastError()));
  }
  gStopRequest =
      CreateEventW(nullptr, FALSE, FALSE, win::stopEventName(GetCurrentProcessId()).c_str());
  if (!gStopRequest) return fail(win::windowsError("create stop request event", GetLastError()));
  return {};
}

std::string kindName(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
      return "interrupt";
    case CTRL_BREAK_EVENT:
      return "break";
    case CTRL_CLOSE_EVENT:
      return "close";
    default:
      return "console event " + std::to_string(type);
  }
}

}  // namespace

void ignoreBrokenPipes() {}

Result<void> installShutdownHandlers() {
  static std::once_flag once;
  static Result<void> result;
  std::call_once(once, [] { result = install(); });
  return result;
}

std::string waitForShutdownSignal(std::stop_token stop) {
  if (!installShutdownHandlers()) return "";
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!wake) return "";
  std::string name;
  {
    std::stop_callback onStop(stop, [wake] { SetEvent(wake); });
    HANDLE handles[3] = {gSignalled, gStopRequest, wake};
    if (!stop.stop_requested()) {
      DWORD r = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) name = kindName(gKind.load());
      if (r == WAIT_OBJECT_0 + 1) name = "stop request";
    }
  }
  CloseHandle(wake);
  return name;
}

}  // namespace zrn::platform
