/*
 * Runs the platform's URL check, then its header check, and returns the first failure unchanged;
 * only a failed header check is looked into, to log which setting caused it.
 */
#include "terminal/request.h"

#include <string_view>

#include <fmt/format.h>

namespace zrn {
namespace {

std::string_view settingOf(std::string_view header) {
  if (header == "Authorization") return "BearerToken";
  if (header == "RequestId") return "RequestID";
  return {};
}

}  // namespace

Result<void> checkTerminalRequest(Logger& logger, const platform::HttpRequest& request) {
  if (auto ok = platform::checkUrl(request.url); !ok) return ok;
  auto ok = platform::checkHeaders(request);
  if (ok) return ok;
  for (const auto& [name, value] : request.headers) {
    // The length 3 keeps the NUL in the searched set; without it the literal would end there.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos) continue;
    if (auto setting = settingOf(name); !setting.empty()) {
      logger.logf(
          "WARNING: [API] {} in config.ini holds a line break or NUL character and cannot be "
          "sent in the {} header; write it on one line",
          setting, name);
    }
    break;
  }
  return ok;
}

}  // namespace zrn
