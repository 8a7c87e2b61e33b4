#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zrn {
namespace {

TEST(Logger, OneLinePerCallWithLineEndAdded) {
  std::vector<std::string> lines;
  Logger logger("[P] ", {[&](std::string_view l) {
                  lines.emplace_back(l);
                  return true;
                }});
  logger.log("one");
  logger.log("two\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 4), "[P] ");
  EXPECT_EQ(lines[0].back(), '\n');
  EXPECT_EQ(lines[1].find("two\n\n"), std::string::npos);
}

}  // namespace
}  // namespace zrn
