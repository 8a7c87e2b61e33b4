/*
 * Reads a comma-separated list of name=milliseconds items and writes the ones it knows into a
 * Timings through a table of member pointers.
 */
#include "core/timings.h"

#include <charconv>
#include <cstdint>
#include <utility>

namespace zrn {

void applyTimingOverrides(Timings& timings, std::string_view overrides) {
  const std::pair<std::string_view, std::chrono::milliseconds Timings::*> known[] = {
      {"alertPeriod", &Timings::alertPeriod},       {"alertMinute", &Timings::alertMinute},
      {"holdProbeFirst", &Timings::holdProbeFirst}, {"holdProbeMax", &Timings::holdProbeMax},
      {"statusRefresh", &Timings::statusRefresh},
  };
  while (!overrides.empty()) {
    const size_t comma = overrides.find(',');
    const std::string_view item = overrides.substr(0, comma);
    // The list is shortened before the item is checked, so each `continue` below moves on to the
    // next item instead of meeting the same one again.
    overrides = comma == std::string_view::npos ? std::string_view() : overrides.substr(comma + 1);
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // from_chars stops at the first character that does not fit: "200ms" gives 200 with end at
    // "ms", so the whole item is passed by.
    if (ec != std::errc() || end != value.data() + value.size() || ms < 0) continue;
    for (const auto& [known_name, member] : known) {
      if (known_name == name) timings.*member = std::chrono::milliseconds(ms);
    }
  }
}

}  // namespace zrn
