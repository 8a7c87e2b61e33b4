#include "platform/paths.h"

namespace zrn::platform {

// The FHS places for a service's state and its logs.
DefaultLocations defaultLocations() {
  return {
      .watchDir = "/var/lib/kavrena/Inbox",
      .archiveDir = "/var/lib/kavrena/Archive",
      .errorDir = "/var/lib/kavrena/Error",
      .processingDir = "/var/lib/kavrena/Processing",
      .logFile = "/var/log/kavrena/agent.log",
      .programName = "zrnagent",
      .slashSwitches = false,
  };
}

}  // namespace zrn::platform
