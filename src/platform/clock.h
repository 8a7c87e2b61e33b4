// Local wall-clock time with the zone offset in force at that instant.
//
// On Windows the zone comes from GetTimeZoneInformation (msvcrt misreads a
// POSIX-style TZ that Wine copies into the environment); on POSIX from the C
// library's localtime_r. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace zrn::platform {

struct LocalTime {
  int year = 1;     // e.g. 2025
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..59 (60 for a leap second where the OS reports one)
  int yearDay = 0;  // 0..365, day of the year
  int32_t nanosecond = 0;
  int32_t utcOffsetSeconds = 0;  // east of UTC positive, e.g. +3600 for CET
};

LocalTime toLocalTime(std::chrono::system_clock::time_point t);

inline LocalTime localNow() { return toLocalTime(std::chrono::system_clock::now()); }

}  // namespace zrn::platform
