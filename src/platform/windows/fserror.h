// Error texts of file operations on Windows (platform-internal).
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace zrn::platform::win {

// As windowsError, except that the two failures that callers act on read
// exactly as on POSIX: a missing file or folder "op: no such file or
// directory" (std::errc::no_such_file_or_directory) and an existing target
// "op: file exists" (std::errc::file_exists).
Error fileError(const std::string& op, DWORD code);

}  // namespace zrn::platform::win
