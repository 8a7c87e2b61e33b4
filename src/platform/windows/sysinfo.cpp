#include "platform/sysinfo.h"

#include <chrono>
#include <string>

#include "platform/process.h"
#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

// WMIC can hang on a broken WMI repository; a report must not wait forever.
constexpr std::chrono::seconds kWmicTimeLimit{60};

// The full path of WMIC in the system folder, never a bare name that the
// search path or the current folder could resolve to another program.
Result<std::string> wmicPath() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail(win::windowsError("GetSystemDirectory", GetLastError()));
  return win::utf8FromWide(std::wstring_view(dir, n)) + "\\wbem\\WMIC.exe";
}

}  // namespace

Result<std::string> machineIdentifier() {
  auto program = wmicPath();
  if (!program) return fail(program.error());
  auto run = runProcess(*program, {"csproduct", "get", "UUID"}, {}, kWmicTimeLimit);
  if (!run) return fail(run.error());
  if (run->timedOut) return fail("wmic did not finish within 60s");
  if (run->exitCode != 0) return fail("exit status " + std::to_string(run->exitCode));
  return parseWmicUuidOutput(run->out);
}

}  // namespace zrn::platform
