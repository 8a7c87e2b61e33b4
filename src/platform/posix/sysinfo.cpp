/*
 * Looks up the machine's identifier and the space on a volume: the first by reading small text
 * files stripped of surrounding white space, the second through statvfs. Failures come back as the
 * error of a Result.
 */
#include "platform/sysinfo.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/posix/oserror.h"

namespace zrn::platform {
namespace {

Result<std::string> readTrimmed(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return fail(Error(std::string("open ") + path + ": " + std::strerror(err),
                      std::error_code(err, std::generic_category())));
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return fail(std::string(path) + " is empty");
  auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

// A file read: nothing to cancel.
Result<std::string> machineIdentifier(std::stop_token) {
  auto id = readTrimmed("/etc/machine-id");
  if (id) return id;
  if (auto fallback = readTrimmed("/var/lib/dbus/machine-id")) return fallback;
  // When both files fail, the error of the first is reported, so the message names
  // /etc/machine-id.
  return id;
}

Result<VolumeSpace> volumeSpace(const std::string& path) {
  struct statvfs fs{};
  if (::statvfs(path.c_str(), &fs) != 0) return fail(posixError("statvfs " + path, errno));
  // Block counts are in units of f_frsize, with f_bsize used when that is zero: 1000 blocks of
  // 4096 bytes give 4096000.
  const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
  return VolumeSpace{.available = std::uint64_t(fs.f_bavail) * unit,
                     .total = std::uint64_t(fs.f_blocks) * unit};
}

}  // namespace zrn::platform
