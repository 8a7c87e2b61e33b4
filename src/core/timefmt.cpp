/*
 * Builds fixed-width and trimmed texts from local times and durations, and reads RFC 3339 text
 * back into an instant. The formatters share dateTimeT() and offsetText(), which differ per format
 * only in the fraction and in whether UTC becomes "Z". parseRfc3339() works by fixed positions up
 * to the seconds, then moves a cursor over the fraction and the offset.
 */
#include "core/timefmt.h"

#include <cstdlib>

#include <fmt/format.h>

namespace zrn {
namespace {

std::string offsetText(int32_t offsetSeconds, bool zForUtc) {
  if (offsetSeconds == 0 && zForUtc) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // gives 210 minutes, hence "-03:30".
  int32_t a = std::abs(offsetSeconds) / 60;
  return fmt::format("{}{:02}:{:02}", sign, a / 60, a % 60);
}

std::string dateTimeT(const platform::LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

}  // namespace

std::string logDateTime(const platform::LocalTime& t) {
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

std::string dayFolderName(const platform::LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

std::string rfc3339Seconds(const platform::LocalTime& t) {
  return dateTimeT(t) + offsetText(t.utcOffsetSeconds, true);
}

std::string rfc3339Nano(std::chrono::system_clock::time_point tp) {
  // Tested before the local conversion, which would otherwise print the epoch as a date in 1970 or
  // the end of 1969.
  if (tp == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  platform::LocalTime t = platform::toLocalTime(tp);
  std::string out = dateTimeT(t);
  if (t.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros: 41233700 becomes "041233700", then "0412337"
    // once trimmed.
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + offsetText(t.utcOffsetSeconds, true);
}

std::string isoMillisOffset(const platform::LocalTime& t) {
  // The division truncates, so 41999999 ns prints as ".041" and never rounds up into the next
  // second.
  return dateTimeT(t) + fmt::format(".{:03}", t.nanosecond / 1000000) +
         offsetText(t.utcOffsetSeconds, false);
}

std::string compactDateTime(const platform::LocalTime& t) {
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

std::string clockTime(const platform::LocalTime& t) {
  return fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
}

std::string durationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t from overflowing; -5 becomes 4, then 5.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto fraction = [](uint64_t v, uint64_t unit) {
    // v / unit with trailing zeros of the fraction dropped, as Go prints it.
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem == 0) return s;
    std::string f;
    // Long division, one digit per step: 1500000 over 1000000 leaves 500000, giving "500000" and
    // finally "1.5".
    for (uint64_t div = unit / 10; div > 0; div /= 10) {
      f.push_back(static_cast<char>('0' + (rem / div) % 10));
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + fraction(u, 1000ULL) + "µs";
  if (u < 1000000000ULL) return sign + fraction(u, 1000000ULL) + "ms";
  uint64_t totalSec = u / 1000000000ULL;
  uint64_t subNs = u % 1000000000ULL;
  uint64_t h = totalSec / 3600, m = (totalSec / 60) % 60, s = totalSec % 60;
  // Seconds and the rest are joined again so that one fraction covers both: 90.5 s gives m = 1 and
  // "30.5s", hence "1m30.5s".
  std::string secText = fraction(s * 1000000000ULL + subNs, 1000000000ULL) + "s";
  if (h > 0) return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + secText;
  if (m > 0) return sign + std::to_string(m) + "m" + secText;
  return sign + secText;
}

bool sameLocalDay(std::chrono::system_clock::time_point a,
                  std::chrono::system_clock::time_point b) {
  platform::LocalTime x = platform::toLocalTime(a), y = platform::toLocalTime(b);
  // Both are compared because the day of the year repeats every year.
  return x.year == y.year && x.yearDay == y.yearDay;
}

namespace {

// The decimal digits of text[at, at + n) as a number; -1 when any is not a digit.
int digits(std::string_view text, size_t at, size_t n) {
  // Text that is too short also yields -1, which lets the caller test length and digits together.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text) {
  using namespace std::chrono;
  const int y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
  const int h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
  // Passing this proves at least 19 characters, since the seconds end there, so the separators
  // below can be indexed without a length check.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // A second of 60 is accepted and carries over in the sum below: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t at = 19;
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    // Worth of the first fractional digit in nanoseconds: ".041" adds 0, 40000000 and 1000000.
    // After nine digits the scale is 0, so further digits are consumed but add nothing.
    int64_t scale = 100000000;
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= text.size()) return std::nullopt;
  seconds offset{0};
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    const int oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (oh < 0 || om < 0 || at + 3 >= text.size() || text[at + 3] != ':') return std::nullopt;
    offset = hours(oh) + minutes(om);
    if (text[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset rejects the whole text.
  if (at != text.size()) return std::nullopt;
  // The offset is what local time runs ahead of UTC, so it is subtracted: 09:26:53+01:00 is
  // 08:26:53 UTC.
  const auto utc = sys_days(date) + hours(h) + minutes(mi) + seconds(s) - offset;
  return time_point_cast<system_clock::duration>(utc + fraction);
}

}  // namespace zrn
