// The accounts behind files and this process, named as a person knows them,
// for the reasons of files the agent may not read or move.
#pragma once

#include <string>

namespace zrn::platform {

// The account that owns the file at `path`: its user name on POSIX ("uid
// 1001" when it has none), "DOMAIN\name" on Windows; "unknown" when the
// owner cannot be read.
std::string fileOwnerName(const std::string& path);

// The account this process runs as, named the same way.
std::string processUserName();

// For a process running as root on POSIX: gives the regular file at `path`
// to the owner of its folder when another account owns it, so that what a
// root run creates in the service's folders (the agent log) stays writable
// for the service's user. A symbolic link is never followed, and nothing
// but that one file changes. Nothing on Windows, or when not root.
void giveToFolderOwner(const std::string& path);

}  // namespace zrn::platform
