// Helpers of the Windows platform files (not for use outside src/platform/):
// UTF-8 <-> UTF-16 conversion and translation of Windows error codes.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zrn::platform::win {

// Invalid input is replaced with U+FFFD rather than refused: these carry
// paths and text that came from the program or from the system.
std::wstring wideFromUtf8(std::string_view utf8);
std::string utf8FromWide(std::wstring_view wide);

// The system's text for a Windows error code, in English where the system
// has it, without its final period and line end ("Access is denied");
// WinHTTP's codes (12001-12199) are read from its own module. Empty when the
// system has no text for the code.
std::optional<std::string> systemText(DWORD code);

// systemText, or "Windows error <code>" where the system has none.
std::string systemMessage(DWORD code);

// "op: <system message>", e.g. "rename Inbox/K0042.INP: Access is denied".
// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND carry
// std::errc::no_such_file_or_directory (Error::isNotFound), ERROR_ACCESS_DENIED
// std::errc::permission_denied, ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS
// std::errc::file_exists; any other code its std::system_category value.
Error windowsError(const std::string& op, DWORD code);

// The name of the event through which a foreground run of process `pid`
// takes a stop request from another program (Process::terminate). A program
// without a console cannot send Ctrl+Break, and one in a console of its own
// cannot receive it from outside; the event reaches either. "Local\\" keeps
// it to the caller's session, and its default security to the same user.
inline std::wstring stopEventName(DWORD pid) {
  return L"Local\\zrnagent-stop-" + std::to_wstring(pid);
}

}  // namespace zrn::platform::win
