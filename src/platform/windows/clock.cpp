#include "platform/clock.h"

#include <windows.h>

namespace zrn::platform {
namespace {

using namespace std::chrono;

// 100-nanosecond intervals between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr int64_t kUnixEpochInFileTime = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;

int64_t ticksOf(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

void setDate(LocalTime& lt, int year, int month, int day) {
  lt.year = year;
  lt.month = month;
  lt.day = day;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  year_month_day jan1{ymd.year(), January, std::chrono::day(1)};
  lt.yearDay = static_cast<int>((sys_days(ymd) - sys_days(jan1)).count());
}

// UTC fields for instants that SYSTEMTIME cannot hold (before 1601).
LocalTime utcFields(sys_seconds secs) {
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss hms(secs - days);
  LocalTime lt;
  setDate(lt, static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())));
  lt.hour = static_cast<int>(hms.hours().count());
  lt.minute = static_cast<int>(hms.minutes().count());
  lt.second = static_cast<int>(hms.seconds().count());
  return lt;
}

}  // namespace

// The zone comes from the system's time-zone settings, never from the C
// library: msvcrt reads a POSIX-style TZ (which Wine copies from the Unix
// environment) as an unknown zone and silently yields UTC. The rules of the
// instant's own year apply, so past and future summer-time changes follow
// the system's zone data.
LocalTime toLocalTime(system_clock::time_point t) {
  auto secs = floor<seconds>(t);
  auto nanos = static_cast<int32_t>(duration_cast<nanoseconds>(t - secs).count());

  int64_t ticks = secs.time_since_epoch().count() * kTicksPerSecond + kUnixEpochInFileTime;
  FILETIME utcFt{static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xffffffffu),
                 static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME localFt{};
  bool ok = ticks >= 0 && FileTimeToSystemTime(&utcFt, &utc);
  if (ok) {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    TIME_ZONE_INFORMATION rules{};
    bool haveRules = GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
                     GetTimeZoneInformationForYear(utc.wYear, &zone, &rules);
    ok = SystemTimeToTzSpecificLocalTime(haveRules ? &rules : nullptr, &utc, &local) &&
         SystemTimeToFileTime(&local, &localFt);
  }
  if (!ok) {
    LocalTime lt = utcFields(secs);
    lt.nanosecond = nanos;
    return lt;
  }

  LocalTime lt;
  setDate(lt, local.wYear, local.wMonth, local.wDay);
  lt.hour = local.wHour;
  lt.minute = local.wMinute;
  lt.second = local.wSecond;
  lt.nanosecond = nanos;
  lt.utcOffsetSeconds = static_cast<int32_t>((ticksOf(localFt) - ticks) / kTicksPerSecond);
  return lt;
}

}  // namespace zrn::platform
