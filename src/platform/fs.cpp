// File operations shared by every OS: shell pattern matching.
#include "platform/fs.h"

#include <atomic>
#include <memory>
#include <optional>

#include "base/mutex.h"

namespace zrn::platform {
namespace {

// The injector is looked at on every write of the agent; the flag keeps
// the lock off that path when none is installed, as in the product.
std::atomic<bool> g_injecting{false};
Mutex g_injectorMu;
std::shared_ptr<const FaultInjector> g_injector GUARDED_BY(g_injectorMu);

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

void setFaultInjector(FaultInjector injector) {
  MutexLock lock(g_injectorMu);
  g_injector = injector ? std::make_shared<const FaultInjector>(std::move(injector)) : nullptr;
  g_injecting.store(g_injector != nullptr);
}

std::optional<Error> injectedFault(FsOp op, const std::string& path) {
  if (!g_injecting.load(std::memory_order_relaxed)) return std::nullopt;
  std::shared_ptr<const FaultInjector> injector;
  {
    MutexLock lock(g_injectorMu);
    injector = g_injector;
  }
  return injector ? (*injector)(op, path) : std::nullopt;
}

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
