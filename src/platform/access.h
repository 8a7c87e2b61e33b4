// Who may change the agent's installation and read its secrets.
//
// The service runs as LocalSystem (Windows) or as its own user with root's
// unit file (Linux): whoever can replace its executable or read config.ini
// (bearer token, PIN) gains that account. These calls give the installation
// the permissions of a system program folder and report where it has wider
// ones.
//
// Windows: protectInstallation gives the installation folder a protected
// DACL (nothing inherited from its parent) of Administrators and SYSTEM with
// full control and Users with read and execute, inherited by what it holds;
// config.ini Administrators and SYSTEM alone (not inherited, the Windows form
// of 0600); and the inbox, when given, Modify for `inboxGroup` besides.
// Linux: the folder 0755, config.ini 0600, the inbox group-writable for
// `inboxGroup` (owner and other bits kept).
//
// nonAdministratorWriters names the accounts and groups other than the
// system's administrators (Windows: Administrators, SYSTEM, TrustedInstaller,
// CREATOR OWNER; Linux: root) that may create, replace or delete files in
// `folder`, or change its permissions, as the system spells them
// ("BUILTIN\Users", "NT AUTHORITY\Authenticated Users"; Linux: "group
// <name>", "all users"). Empty when only administrators may.
//
// Safe to call from any thread. Errors read "<op> <path>: <cause>".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace zrn::platform {

// `inbox` and `inboxGroup` may be empty (no inbox permissions set). A
// missing `configFile` is passed by: the agent gives the template it writes
// the same permissions (OutputFile::Access::OwnerOnly).
[[nodiscard]] Result<void> protectInstallation(const std::string& folder,
                                               const std::string& configFile,
                                               const std::string& inbox,
                                               const std::string& inboxGroup);

[[nodiscard]] Result<std::vector<std::string>> nonAdministratorWriters(const std::string& folder);

}  // namespace zrn::platform
