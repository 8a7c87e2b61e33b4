/*
 * Splits a time point into local calendar fields, the nanoseconds and the UTC offset.
 */
#include "platform/clock.h"

#include <ctime>

namespace zrn::platform {

LocalTime toLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so nanoseconds stay non-negative before 1970: -0.25 s becomes
  // -1 s plus 750000000 ns.
  auto secs = floor<seconds>(t);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.yearDay = tm.tm_yday;
  lt.nanosecond = static_cast<int32_t>(duration_cast<nanoseconds>(t - secs).count());
  lt.utcOffsetSeconds = static_cast<int32_t>(tm.tm_gmtoff);
  return lt;
}

}  // namespace zrn::platform
