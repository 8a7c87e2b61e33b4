#include "platform/console.h"

#include <algorithm>
#include <string>

#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

bool writeBytes(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool writeConsole(HANDLE h, std::string_view utf8) {
  std::wstring text = win::wideFromUtf8(utf8);
  std::wstring_view rest = text;
  while (!rest.empty()) {
    // Older consoles refuse very large writes; keep surrogate pairs whole.
    size_t n = std::min<size_t>(rest.size(), 8192);
    if (n < rest.size() && n > 1 && IS_HIGH_SURROGATE(rest[n - 1])) --n;
    DWORD written = 0;
    if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(n), &written, nullptr) || written == 0) {
      return false;
    }
    rest.remove_prefix(written);
  }
  return true;
}

bool writeTo(DWORD which, std::string_view utf8) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  if (utf8.empty()) return true;
  // A real console shows text in UTF-16 only ("✅" and Cyrillic letters
  // would otherwise come out in the console's code page); pipes and files
  // get the UTF-8 bytes unchanged.
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) return writeConsole(h, utf8);
  return writeBytes(h, utf8);
}

}  // namespace

bool writeStdout(std::string_view utf8) { return writeTo(STD_OUTPUT_HANDLE, utf8); }
bool writeStderr(std::string_view utf8) { return writeTo(STD_ERROR_HANDLE, utf8); }

}  // namespace zrn::platform
