/*
 * Writes bytes unbuffered to the standard streams, looping until all are taken or an error occurs.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace zrn::platform {
namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool writeStdout(std::string_view utf8) { return writeAll(STDOUT_FILENO, utf8); }
bool writeStderr(std::string_view utf8) { return writeAll(STDERR_FILENO, utf8); }

}  // namespace zrn::platform
