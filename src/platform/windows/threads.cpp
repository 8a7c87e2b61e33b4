#include "platform/threads.h"

#include <string>

#include "platform/windows/winutil.h"

namespace zrn::platform {

void nameThisThread(const char* name) {
  // SetThreadDescription came with Windows 10 1607: looked up, not linked,
  // so that the executable still starts on older systems.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!setDescription) return;
  const std::wstring wide = win::wideFromUtf8(name);
  (void)setDescription(GetCurrentThread(), wide.c_str());
}

void lowerThisThreadPriority() {
  (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace zrn::platform
