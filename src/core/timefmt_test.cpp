/*
 * Compares the text forms with literal strings. Most cases use a LocalTime filled in by hand, so
 * their results don't depend on the machine's time zone; the rfc3339Nano cases with a real instant
 * go through the platform's conversion and therefore check only the fraction.
 */
#include "core/timefmt.h"

#include <gtest/gtest.h>

namespace zrn {
namespace {

using namespace std::chrono_literals;

TEST(GoDuration, PrintsAsGoDoes) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},     {1s, "1s"},        {2s, "2s"},       {30s, "30s"},     {60s, "1m0s"},
      {90s, "1m30s"}, {3600s, "1h0m0s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {3723s, "1h2m3s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.want;
}

// Month, day, hour, minute and second are single digits, so a form that loses its zero padding
// fails.
platform::LocalTime sample(int32_t offset, int32_t nanos) {
  platform::LocalTime t;
  t.year = 2025;
  t.month = 3;
  t.day = 4;
  t.hour = 9;
  t.minute = 6;
  t.second = 5;
  t.nanosecond = nanos;
  t.utcOffsetSeconds = offset;
  return t;
}

TEST(TimeText, FixedForms) {
  auto cet = sample(3600, 41233700);
  EXPECT_EQ(logDateTime(cet), "2025/03/04 09:06:05");
  EXPECT_EQ(dayFolderName(cet), "2025-03-04");
  EXPECT_EQ(rfc3339Seconds(cet), "2025-03-04T09:06:05+01:00");
  EXPECT_EQ(rfc3339Seconds(sample(0, 0)), "2025-03-04T09:06:05Z");
  // A negative offset with a half hour shows that the sign appears once and the minutes stay
  // positive.
  EXPECT_EQ(rfc3339Seconds(sample(-(5 * 3600 + 1800), 0)), "2025-03-04T09:06:05-05:30");
  EXPECT_EQ(isoMillisOffset(cet), "2025-03-04T09:06:05.041+01:00");
  EXPECT_EQ(isoMillisOffset(sample(0, 0)), "2025-03-04T09:06:05.000+00:00");
  EXPECT_EQ(compactDateTime(cet), "20250304-090605");
  EXPECT_EQ(clockTime(cet), "09:06:05");
}

TEST(TimeText, ZeroTimeAndFractions) {
  EXPECT_EQ(rfc3339Nano({}), "0001-01-01T00:00:00Z");
  // The nanoseconds start with a zero and end with two, covering both padding and trimming.
  auto t = std::chrono::system_clock::from_time_t(1700000000) + 41233700ns;
  std::string s = rfc3339Nano(t);
  EXPECT_NE(s.find(".0412337"), std::string::npos) << s;
  auto whole = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(rfc3339Nano(whole).find('.'), std::string::npos);
}

}  // namespace
}  // namespace zrn
