/*
 * Finds the running program's path by reading the /proc/self/exe link into a growing buffer.
 */
#include "platform/paths.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace zrn::platform {

Result<std::string> executablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      std::error_code ec(errno, std::generic_category());
      return fail(Error("readlink /proc/self/exe: " + ec.message(), ec));
    }
    // readlink cuts long targets silently, so a completely filled buffer may be incomplete: 4096
    // bytes returned means another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zrn::platform
