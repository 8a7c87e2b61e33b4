/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into Error values with
 * readable text. windowsError takes its words from systemMessage, which asks systemText and falls
 * back to the bare number; systemText passes what Windows returns through utf8FromWide. No state
 * is kept between calls.
 */
#include "platform/windows/winutil.h"

#include <winhttp.h>

#include <system_error>

namespace zrn::platform::win {

std::wstring wideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  // With no output buffer the call only measures. The length is passed explicitly, so the view
  // needs no terminator and n counts none: "K0042.INP" gives 9.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string utf8FromWide(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::optional<std::string> systemText(DWORD code) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  // WinHTTP keeps its texts in its own DLL, not in the system table. GetModuleHandleW adds no
  // reference, so there is nothing to release.
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  wchar_t* buffer = nullptr;
  // Log lines and error files read the same on every installation where the
  // system carries English texts; otherwise the user's language.
  DWORD n = FormatMessageW(flags, module, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buffer) text = utf8FromWide(std::wstring_view(buffer, n));
  if (buffer) LocalFree(buffer);
  // "Access is denied.\r\n" loses the line feed, the carriage return and then the period; a text
  // made only of these characters ends as nullopt.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::string systemMessage(DWORD code) {
  return systemText(code).value_or("Windows error " + std::to_string(code));
}

Error windowsError(const std::string& op, DWORD code) {
  std::error_code ec;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
      break;
    case ERROR_ACCESS_DENIED:
      ec = std::make_error_code(std::errc::permission_denied);
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      ec = std::make_error_code(std::errc::file_exists);
      break;
    default:
      // The number is kept unchanged, so a caller can still compare it with the Windows constant.
      ec = std::error_code(static_cast<int>(code), std::system_category());
  }
  return Error(op + ": " + systemMessage(code), ec);
}

}  // namespace zrn::platform::win
