#include "platform/sysinfo.h"

namespace zrn::platform {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::string> parseWmicUuidOutput(std::string_view output) {
  auto firstEnd = output.find('\n');
  if (firstEnd == std::string_view::npos) return fail("no UUID line in the output of wmic");
  auto rest = output.substr(firstEnd + 1);
  auto id = trim(rest.substr(0, rest.find('\n')));
  if (id.empty()) return fail("empty UUID in the output of wmic");
  return std::string(id);
}

}  // namespace zrn::platform
