#include "platform/paths.h"

#include <vector>

#include "platform/windows/winutil.h"

namespace zrn::platform {

Result<std::string> executablePath() {
  // GetModuleFileNameW truncates silently when the buffer is too small
  // (returning its size); long paths reach 32767 characters.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::windowsError("GetModuleFileName", GetLastError()));
    if (n < buf.size()) return win::utf8FromWide(std::wstring_view(buf.data(), n));
    if (buf.size() >= 65536) {
      return fail(win::windowsError("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER));
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zrn::platform
