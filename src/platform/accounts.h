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

}  // namespace zrn::platform
