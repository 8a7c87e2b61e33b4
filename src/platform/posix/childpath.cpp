/*
 * Returns the path unchanged; no conversion is done on POSIX.
 */
#include "platform/childpath.h"

namespace zrn::platform {

std::string childPath(const std::string& path) { return path; }

}  // namespace zrn::platform
