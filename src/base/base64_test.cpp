/*
 * Checks decodeBase64 against known pairs covering each padding length, and against malformed
 * texts that must give nothing.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace zrn {
namespace {

TEST(Base64, DecodesStandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy", "foobar"},  // line breaks are skipped
      {"+/8=", "\xfb\xff"},
  };
  for (const auto& [in, out] : good) {
    auto got = decodeBase64(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, out) << in;
  }
  // Covers bad lengths, foreign characters, and '=' too early: in "Zg==Zg==" the first group is
  // not the last.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "-_8=", "Zg==Zg==", "Zm=v"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

}  // namespace
}  // namespace zrn
