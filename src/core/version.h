#pragma once

// kVersion, generated from the build's project version (CMakeLists.txt).
#include "build_version.h"

namespace zrn {

inline constexpr const char* kConfigFileName = "config.ini";
// Beside config.ini: held by the running agent, one per installation.
inline constexpr const char* kLockFileName = "zrnagent.lock";
// In the processing folder: held by the running agent, one per set of
// folders. Named apart from kLockFileName so that a processing folder that
// is also the installation folder is not locked twice by the same agent.
inline constexpr const char* kProcessingLockFileName = "zrnagent-processing.lock";
inline constexpr const char* kServiceName = "Kavrena";
inline constexpr const char* kServiceDisplayName = "Kavrena - Automatic Fiscal Invoice Processing";
// Linux: the system user the service runs as (created by install).
inline constexpr const char* kServiceAccount = "kavrena";
inline constexpr const char* kServiceDescription =
    "Monitors directory for Q-LEDGER INP files and processes fiscal invoices via ZRN API";

}  // namespace zrn
