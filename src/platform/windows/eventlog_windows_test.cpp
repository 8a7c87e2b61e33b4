#include <gtest/gtest.h>

#include <string>

#include "platform/eventlog.h"

namespace zrn::platform {
namespace {

// The Application log takes entries of each type, whatever their text:
// none, not ASCII, several lines, or longer than one entry may hold (cut,
// not refused).
TEST(WindowsEventLog, ApplicationLogTakesEveryTypeAndText) {
  const struct {
    EventType type;
    std::uint16_t id;
    std::string text;
  } cases[] = {
      {EventType::information, 1, "Kavrena v1.0.10 started"},
      {EventType::warning, 4,
       "Terminal unavailable - holding new files in the inbox: POS terminal not ready"},
      {EventType::error, 6, "Moved to error: Račun 42 ĐŠ.INP - Parse error: line 3\nsecond line"},
      {EventType::error, 3, ""},
      {EventType::information, 1000, std::string(40000, 'x')},
      // The cut falls inside a character outside the BMP (a surrogate pair).
      {EventType::information, 2, std::string(31838, 'x') + "\xF0\x9F\x98\x80" + "tail"},
  };
  EventLog log("zrn_tests");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_TRUE(log.write(c.type, c.id, c.text));
  }
}

}  // namespace
}  // namespace zrn::platform
