/*
 * Checks decode, isValid and append against each other: fixed byte sequences first, then a round
 * trip through append and decode.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zrn::utf8 {
namespace {

TEST(Utf8, DecodesAsGoDoes) {
  struct Case {
    const char* name;
    // Built from a C string, so a case containing a zero byte would be cut short there.
    std::string bytes;
    char32_t value;
    size_t size;
    bool valid;
  } cases[] = {
      {"ascii", "a", 'a', 1, true},
      {"two bytes", "\xC5\xA0", 0x160, 2, true},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"overlong two", "\xC0\x80", kReplacementCharacter, 1, false},
      {"overlong three", "\xE0\x80\x80", kReplacementCharacter, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacementCharacter, 1, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kReplacementCharacter, 1, false},
      {"truncated", "\xE2\x82", kReplacementCharacter, 1, false},
      {"lone continuation", "\x80", kReplacementCharacter, 1, false},
  };
  for (const auto& c : cases) {
    Rune r = decode(c.bytes);
    EXPECT_EQ(r.value, c.value) << c.name;
    EXPECT_EQ(r.size, c.size) << c.name;
    EXPECT_EQ(r.valid, c.valid) << c.name;
    // Holds because each input is either exactly one sequence or invalid from its first byte.
    EXPECT_EQ(isValid(c.bytes), c.valid) << c.name;
  }
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
  // These values sit on the edges where the encoded length changes, such as 0x7FF (two bytes) and
  // 0x800 (three). U+FFFD is included because, properly encoded, it must decode as valid, unlike
  // the replacement for a bad byte.
  for (char32_t c : {char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                     char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string out;
    append(out, c);
    Rune r = decode(out);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.value, c);
    EXPECT_EQ(r.size, out.size());
  }
}

}  // namespace
}  // namespace zrn::utf8
