#include "platform/sysinfo.h"

#include <gtest/gtest.h>

namespace zrn::platform {
namespace {

TEST(WmicUuidOutput, SecondLineTrimmed) {
  struct Case {
    const char* output;
    const char* id;  // nullptr: no identifier
  } cases[] = {
      // What WMIC writes through a pipe: CR CR LF line ends, padded columns.
      {"UUID                                  \r\r\n"
       "4C4C4544-0042-3510-8052-B4C04F4E4D31  \r\r\n\r\r\n",
       "4C4C4544-0042-3510-8052-B4C04F4E4D31"},
      {"UUID\n  \tABC \n", "ABC"},
      {"UUID\nABC", "ABC"},
      {"UUID\n\nABC\n", nullptr},  // the second piece is empty
      {"UUID\r\n   \r\n", nullptr},
      {"UUID", nullptr},  // fewer than two pieces
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto id = parseWmicUuidOutput(c.output);
    if (c.id) {
      ASSERT_TRUE(id) << c.output << ": " << id.error().message();
      EXPECT_EQ(*id, c.id);
    } else {
      EXPECT_FALSE(id) << c.output;
    }
  }
}

}  // namespace
}  // namespace zrn::platform
