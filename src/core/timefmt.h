// Text forms of times and durations used in logs, file names and files.
// All functions are pure and thread-safe; local times come from
// platform::toLocalTime.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zrn {

// "2025/03/14 09:26:53": the date and time of a log line.
std::string logDateTime(const platform::LocalTime& t);

// "2025-03-14": the name of a day folder.
std::string dayFolderName(const platform::LocalTime& t);

// "2025-03-14T09:26:53+01:00" ("Z" for UTC): whole seconds, as in .error.txt.
std::string rfc3339Seconds(const platform::LocalTime& t);

// "2025-03-14T09:26:53.0412337+01:00": fractional seconds with trailing zeros
// dropped (none when whole), "Z" for UTC. The zero time point (the epoch
// value of a default-constructed time_point) is written "0001-01-01T00:00:00Z".
std::string rfc3339Nano(std::chrono::system_clock::time_point t);

// "2025-03-14T09:26:53.041+01:00": milliseconds always three digits, the
// offset always as +HH:MM (UTC is +00:00). Used for refund timestamps.
std::string isoMillisOffset(const platform::LocalTime& t);

// "20250314-092653".
std::string compactDateTime(const platform::LocalTime& t);

// "09:26:53".
std::string clockTime(const platform::LocalTime& t);

// A duration as a Go program prints it: "0s", "1s", "1.5s", "30s", "1m0s",
// "1m30s", "1h0m0s", "500ms".
std::string durationText(std::chrono::nanoseconds d);

// The instant of an RFC 3339 time with its zone offset ("Z" or +HH:MM),
// fractional seconds optional: "2025-03-14T09:26:53.041+01:00". Empty for
// any other text, a time without an offset among them (its instant is not
// known).
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

// True when both instants fall on the same local calendar day.
bool sameLocalDay(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b);

}  // namespace zrn
