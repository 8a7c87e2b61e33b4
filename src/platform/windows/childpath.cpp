#include "platform/childpath.h"

#include <windows.h>

#include "platform/windows/winutil.h"

namespace zrn::platform {

std::string childPath(const std::string& path) {
  // Wine's own export; absent on Windows, where paths need no translation.
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return path;
  char* unixPath = toUnix(win::wideFromUtf8(path).c_str());
  if (unixPath == nullptr) return path;
  std::string out = unixPath;
  HeapFree(GetProcessHeap(), 0, unixPath);
  return out;
}

}  // namespace zrn::platform
