// Console output as UTF-8 bytes.
//
// Bytes written to a pipe or a file arrive unchanged on every OS; on a real
// Windows console the text is converted to UTF-16 and written with
// WriteConsoleW so that "✅" and Cyrillic letters display correctly.
// Each call is one write; safe to call from several threads (calls do not
// interleave within a call on POSIX for pipe writes up to PIPE_BUF).
#pragma once

#include <string_view>

namespace zrn::platform {

// Returns false when the stream refused the bytes (no console, closed pipe).
bool writeStdout(std::string_view utf8);
bool writeStderr(std::string_view utf8);

}  // namespace zrn::platform
