#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zrn::platform {
namespace {

using namespace std::chrono;

sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// In any zone: the local fields less the offset give back the instant, the
// day of the year belongs to the date, and the fraction is kept.
TEST(LocalTime, FieldsAndOffsetDescribeTheInstant) {
  const system_clock::time_point instants[] = {
      utc(1970, 1, 1, 0, 0, 0),    utc(2025, 1, 15, 12, 0, 0) + nanoseconds(41233700),
      utc(2025, 3, 30, 0, 59, 59),  // around the European spring change
      utc(2025, 3, 30, 1, 0, 0),   utc(2025, 10, 26, 0, 59, 59),  // and the autumn one
      utc(2025, 10, 26, 1, 0, 0),  utc(2024, 12, 31, 23, 30, 0) + nanoseconds(999999999),
      utc(2040, 7, 1, 6, 0, 0),  // beyond a 32-bit time_t
  };
  for (auto t : instants) {
    SCOPED_TRACE(t.time_since_epoch().count());
    LocalTime lt = toLocalTime(t);
    auto date =
        year(lt.year) / month(static_cast<unsigned>(lt.month)) / day(static_cast<unsigned>(lt.day));
    ASSERT_TRUE(date.ok());
    auto localSeconds = sys_days(date) + hours(lt.hour) + minutes(lt.minute) + seconds(lt.second);
    EXPECT_EQ(localSeconds - seconds(lt.utcOffsetSeconds), floor<seconds>(t));
    EXPECT_EQ(lt.nanosecond, (t - floor<seconds>(t)).count());
    EXPECT_EQ(lt.yearDay, (sys_days(date) - sys_days(year(lt.year) / January / 1)).count());
    EXPECT_EQ(lt.utcOffsetSeconds % 60, 0);
  }
}

// The zone itself: CTest runs this suite a second time as its own test with
// TZ=Europe/Sarajevo (on Windows Wine turns that into the system's zone
// "Central Europe Standard Time"), and ZRN_TEST_ZONE saying so.
TEST(LocalTimeInZone, CentralEuropeWithSummerTime) {
  const char* zone = std::getenv("ZRN_TEST_ZONE");
  if (zone == nullptr || std::string(zone) != "Europe/Sarajevo") {
    GTEST_SKIP() << "needs the zone Europe/Sarajevo: runs as the CTest test "
                    "LocalTime.CentralEurope";
  }
  const struct {
    sys_seconds at;
    int hour, minute, second;
    int offset;
  } cases[] = {
      {utc(2025, 1, 15, 12, 0, 0), 13, 0, 0, 3600},    {utc(2025, 7, 15, 12, 0, 0), 14, 0, 0, 7200},
      {utc(2025, 3, 30, 0, 59, 59), 1, 59, 59, 3600},  {utc(2025, 3, 30, 1, 0, 0), 3, 0, 0, 7200},
      {utc(2025, 10, 26, 0, 59, 59), 2, 59, 59, 7200}, {utc(2025, 10, 26, 1, 0, 0), 2, 0, 0, 3600},
      {utc(2040, 7, 1, 6, 0, 0), 8, 0, 0, 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.time_since_epoch().count());
    LocalTime lt = toLocalTime(c.at);
    EXPECT_EQ(lt.hour, c.hour);
    EXPECT_EQ(lt.minute, c.minute);
    EXPECT_EQ(lt.second, c.second);
    EXPECT_EQ(lt.utcOffsetSeconds, c.offset);
  }
  // New Year's Eve in UTC is already the next year here.
  LocalTime ny = toLocalTime(utc(2024, 12, 31, 23, 30, 0));
  EXPECT_EQ(ny.year, 2025);
  EXPECT_EQ(ny.month, 1);
  EXPECT_EQ(ny.day, 1);
  EXPECT_EQ(ny.yearDay, 0);
}

}  // namespace
}  // namespace zrn::platform
