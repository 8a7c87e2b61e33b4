/*
 * Extracts a machine UUID as text from two sources, the printed output of wmic and a raw SMBIOS
 * table. Both parsers read only the bytes passed in and share no state. The table walk goes
 * structure by structure and stops at the first type 1 entry long enough to hold a UUID, even an
 * unset one.
 */
#include "platform/sysinfo.h"

#include <fmt/format.h>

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
  // Without a second line feed find gives npos and substr takes the rest, so "UUID\nABC" yields
  // ABC.
  auto id = trim(rest.substr(0, rest.find('\n')));
  if (id.empty()) return fail("empty UUID in the output of wmic");
  return std::string(id);
}

std::optional<std::string> smbiosSystemUuid(std::span<const std::uint8_t> table) {
  size_t at = 0;
  while (at + 4 <= table.size()) {
    std::uint8_t type = table[at];
    std::uint8_t length = table[at + 1];
    if (length < 4 || at + length > table.size()) return std::nullopt;
    // The UUID fills bytes 8 to 23, hence at least 0x18 (24) bytes.
    if (type == 1 && length >= 0x18) {
      auto uuid = table.subspan(at + 8, 16);
      bool allZero = true, allOnes = true;
      for (auto b : uuid) {
        allZero = allZero && b == 0x00;
        allOnes = allOnes && b == 0xFF;
      }
      if (allZero || allOnes) return std::nullopt;
      static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      std::string text;
      for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02X}", uuid[kOrder[i]]);
      }
      return text;
    }
    if (type == 127) return std::nullopt;  // end of table
    // The formatted part is followed by its strings, ended by two zero bytes.
    size_t next = at + length;
    while (next + 1 < table.size() && !(table[next] == 0 && table[next + 1] == 0)) ++next;
    at = next + 2;
  }
  return std::nullopt;
}

}  // namespace zrn::platform
