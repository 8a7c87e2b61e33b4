// POSIX error translation for the platform layer (not for use elsewhere).
#pragma once

#include <string>

#include "base/error.h"

namespace zrn::platform {

// "op: text" with the errno's description in lower case, as in
// "rename a b: no such file or directory", carrying std::generic_category's
// code so that ENOENT compares equal to std::errc::no_such_file_or_directory.
Error posixError(const std::string& op, int err);

}  // namespace zrn::platform
