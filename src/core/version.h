#pragma once

// kVersion, generated from the build's project version (CMakeLists.txt).
#include "build_version.h"

namespace zrn {

inline constexpr const char* kConfigFileName = "config.ini";
// Beside config.ini: held by the running agent, one per installation.
inline constexpr const char* kLockFileName = "zrnagent.lock";
inline constexpr const char* kServiceName = "Kavrena";
inline constexpr const char* kServiceDisplayName = "Kavrena - Automatic Fiscal Invoice Processing";
inline constexpr const char* kServiceDescription =
    "Monitors directory for Q-LEDGER INP files and processes fiscal invoices via ZRN API";

}  // namespace zrn
