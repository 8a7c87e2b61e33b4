/*
 * Takes the parent of configPath, which is empty for a bare file name.
 */
#include "core/agent.h"

#include "platform/paths.h"

namespace zrn {

std::string Agent::configDir() const {
  return platform::utf8FromPath(platform::pathFromUtf8(configPath).parent_path());
}

}  // namespace zrn
