/*
 * Derives paths from path_ alone, so both methods work before the first publish.
 */
#include "core/config_store.h"

#include "platform/paths.h"

namespace zrn {

// Empty when path_ is a bare file name.
std::string ConfigStore::dir() const {
  return platform::utf8FromPath(platform::pathFromUtf8(path_).parent_path());
}

std::string ConfigStore::beside(std::string_view name) const {
  return platform::utf8FromPath(platform::pathFromUtf8(path_).parent_path() /
                                platform::pathFromUtf8(std::string(name)));
}

}  // namespace zrn
