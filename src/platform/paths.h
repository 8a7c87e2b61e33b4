// Paths: UTF-8 std::string inside the program, converted only here.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace zrn::platform {

// Full path of the running executable, UTF-8.
[[nodiscard]] Result<std::string> executablePath();

// Converts between the program's UTF-8 strings and std::filesystem paths
// without passing through the ANSI code page on Windows.
inline std::filesystem::path pathFromUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8FromPath(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace zrn::platform
