/*
 * Supplies the Windows defaults for the agent's folders, log file and program name, and turns
 * slash switches on.
 */
#include "platform/paths.h"

namespace zrn::platform {

DefaultLocations defaultLocations() {
  return {
      .watchDir = "C:\\KAVRENA\\Inbox",
      .archiveDir = "C:\\KAVRENA\\Archive",
      .errorDir = "C:\\KAVRENA\\Error",
      .processingDir = "C:\\KAVRENA\\Processing",
      .logFile = "C:\\KAVRENA\\Logs\\agent.log",
      .programName = "zrnagent.exe",
      .slashSwitches = true,
  };
}

}  // namespace zrn::platform
