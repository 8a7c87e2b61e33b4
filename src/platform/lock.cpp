/*
 * Reads a process id from the front of a lock file's text.
 */
#include "platform/lock.h"

#include <charconv>

namespace zrn::platform {

std::optional<long> holderFromLockText(std::string_view text) {
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Text after the digits is ignored, so "17\r\n" gives 17; overflow sets ec.
  if (ec != std::errc() || end == text.data() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace zrn::platform
