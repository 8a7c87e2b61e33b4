// Paths handed to a program started through Process.
#pragma once

#include <string>

namespace zrn::platform {

// `path` (UTF-8) as a started program sees it: unchanged, except for a
// Windows program under Wine that starts a Linux program (such as the
// terminal simulator in the tests), which needs the file's Linux path.
// Pure and thread-safe.
std::string childPath(const std::string& path);

}  // namespace zrn::platform
