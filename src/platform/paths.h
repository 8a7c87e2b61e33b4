// Paths: UTF-8 std::string inside the program, converted only here.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace zrn::platform {

// Full path of the running executable, UTF-8.
[[nodiscard]] Result<std::string> executablePath();

// Where the default config.ini of a fresh installation points its folders
// and its log file, and the program's file name as a user types it. Windows:
// C:\KAVRENA\Inbox, ..., C:\KAVRENA\Logs\agent.log; POSIX:
// /var/lib/kavrena/Inbox, ..., /var/log/kavrena/agent.log.
struct DefaultLocations {
  std::string watchDir;
  std::string archiveDir;
  std::string errorDir;
  std::string processingDir;
  std::string logFile;
  std::string programName;     // "zrnagent.exe" or "zrnagent"
  bool slashSwitches = false;  // "/?" asks for the usage, as Windows programs do
};
DefaultLocations defaultLocations();

// Converts between the program's UTF-8 strings and std::filesystem paths
// without passing through the ANSI code page on Windows.
inline std::filesystem::path pathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8FromPath(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// The last element of a path, and a folder joined with a name (UTF-8).
inline std::string baseName(const std::string& path) {
  return utf8FromPath(pathFromUtf8(path).filename());
}
inline std::string joinPath(const std::string& dir, const std::string& name) {
  return utf8FromPath(pathFromUtf8(dir) / pathFromUtf8(name));
}

}  // namespace zrn::platform
