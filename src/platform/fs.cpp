// File operations shared by every OS: shell pattern matching.
#include "platform/fs.h"

#include <optional>

namespace zrn::platform {
namespace {

// Matches one set starting after '['; `p` ends past the closing ']'.
// Returns nullopt for a malformed set.
std::optional<bool> matchSet(std::string_view pattern, size_t& p, unsigned char c) {
  bool negate = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
  if (negate) ++p;
  bool matched = false;
  bool first = true;
  while (p < pattern.size() && (pattern[p] != ']' || first)) {
    first = false;
    auto lo = static_cast<unsigned char>(pattern[p]);
    if (lo == '\\' && p + 1 < pattern.size()) lo = static_cast<unsigned char>(pattern[++p]);
    ++p;
    auto hi = lo;
    if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
      hi = static_cast<unsigned char>(pattern[p + 1]);
      if (hi == '\\' && p + 2 < pattern.size()) hi = static_cast<unsigned char>(pattern[++p + 1]);
      p += 2;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  if (p >= pattern.size()) return std::nullopt;
  ++p;  // the ']'
  return matched != negate;
}

}  // namespace

bool matchesPattern(std::string_view pattern, std::string_view name) {
  // Iterative matching with one backtrack point for the last '*': linear in
  // practice and without recursion on hostile patterns.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        starP = ++p;
        starN = n;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++n;
        continue;
      }
      if (pc == '[') {
        size_t q = p + 1;
        auto set = matchSet(pattern, q, static_cast<unsigned char>(name[n]));
        if (!set) return false;
        if (*set) {
          p = q;
          ++n;
          continue;
        }
      } else {
        if (pc == '\\' && p + 1 < pattern.size()) pc = pattern[p + 1];
        if (pc == name[n]) {
          p += pattern[p] == '\\' && p + 1 < pattern.size() ? 2 : 1;
          ++n;
          continue;
        }
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace zrn::platform
