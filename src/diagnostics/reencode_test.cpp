/*
 * Feeds JSON texts to reencodeObject and compares its two results: the rewritten text, with sorted
 * keys and an indent of two, and the key fields read from the top level. Expected texts are
 * written out byte for byte, so a change in spacing, key order, number form or escaping fails
 * here. Input that is refused shows as an empty result.
 */
#include "diagnostics/reencode.h"

#include <gtest/gtest.h>

#include "terminal/json.h"

namespace zrn::diagnostics {
namespace {

TEST(Reencode, SortsKeysAtEveryLevelAndIndentsByTwo) {
  auto d =
      reencodeObject(R"({"uid":"U1","sdcDateTime":"T","gsc":["9999",1300],)"
                     R"("nested":{"z":true,"a":null,"m":[{"y":1,"b":2}]},"empty":{},"none":[]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reencoded,
            "{\n"
            "  \"empty\": {},\n"
            "  \"gsc\": [\n"
            "    \"9999\",\n"
            "    1300\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"a\": null,\n"
            "    \"m\": [\n"
            "      {\n"
            "        \"b\": 2,\n"
            "        \"y\": 1\n"
            "      }\n"
            "    ],\n"
            "    \"z\": true\n"
            "  },\n"
            "  \"none\": [],\n"
            "  \"sdcDateTime\": \"T\",\n"
            "  \"uid\": \"U1\"\n"
            "}");
  EXPECT_EQ(d->keys.sdcDateTime, "T");
  EXPECT_EQ(d->keys.uid, "U1");
  EXPECT_EQ(d->keys.gsc, "[9999 1300]");
}

TEST(Reencode, KeysInByteOrderNotLetterOrder) {
  // The order follows UTF-8 bytes: B is 0x42, a 0x61, b 0x62, and U+0416 starts with 0xD0, so it
  // comes last.
  auto d = reencodeObject(R"({"b":1,"B":2,"\u0416":3,"a":4})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reencoded, "{\n  \"B\": 2,\n  \"a\": 4,\n  \"b\": 1,\n  \"\xD0\x96\": 3\n}");
}

TEST(Reencode, NumbersRewrittenFromTheirDoubleInShortestForm) {
  // The digits pass through a double: 9007199254740993 is 2^53 + 1, which no double holds, so it
  // comes out as ...992. The exponent form begins at 1e21 and below 0.000001; between them numbers
  // are written plain.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1.0", "1"},
      {"100", "100"},
      {"-0.5", "-0.5"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},
      {"1e21", "1e+21"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"},
      {"0.1", "0.1"},
  };
  for (const auto& c : cases) {
    auto d = reencodeObject(std::string("{\"n\":") + c.in + "}");
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->reencoded, std::string("{\n  \"n\": ") + c.out + "\n}") << c.in;
  }
}

TEST(Reencode, EscapesMarkupCharactersAndKeepsCyrillic) {
  auto d = reencodeObject(R"({"t":"<a & b>", "c":"\u0415 \"q\"\n"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reencoded,
            "{\n  \"c\": \"\xD0\x95 \\\"q\\\"\\n\",\n  \"t\": \"\\u003ca \\u0026 b\\u003e\"\n}");
}

TEST(Reencode, RefusesWhatIsNotOneJsonObject) {
  // Text after the object and a number beyond the range of a double (1e400) refuse the whole
  // input, just as truncated JSON does.
  for (const char* body : {"[1,2]", "\"text\"", "42", "null", "", "not json", "{\"a\":1",
                           "{\"a\":1} {}", "{\"a\":1e400}"}) {
    EXPECT_FALSE(reencodeObject(body)) << body;
  }
}

TEST(Reencode, KeyFieldsOnlyUnderTheirConditions) {
  auto d = reencodeObject(R"({"uid":12,"sdcDateTime":null,"gsc":[]})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->keys.uid);
  EXPECT_FALSE(d->keys.sdcDateTime);
  EXPECT_FALSE(d->keys.gsc);

  d = reencodeObject(R"({"UID":"x","gsc":"9999"})");  // exact keys only; gsc must be a list
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->keys.uid);
  EXPECT_FALSE(d->keys.gsc);

  // List elements are joined by blanks without quotes, so the string "a b" looks like two elements
  // in the result.
  d = reencodeObject(R"({"gsc":[0.5,1e21,"a b",true]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->keys.gsc, "[0.5 1e+21 a b true]");
}

}  // namespace
}  // namespace zrn::diagnostics

namespace zrn::diagnostics {
namespace {

TEST(Reencode, NestingBeyondTheLimitIsNotAnObjectAndNothingRecurses) {
  // The outer object counts as one level, hence depth - 1 brackets; depth must be at least 1.
  const auto nested = [](int depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(reencodeObject(nested(json::kMaxDepth)));
  EXPECT_FALSE(reencodeObject(nested(json::kMaxDepth + 1)));
  EXPECT_FALSE(reencodeObject(nested(40000)));
  const std::string deepGsc = "{\"gsc\":" + std::string(json::kMaxDepth - 1, '[') +
                              std::string(json::kMaxDepth - 1, ']') + "}";
  auto gsc = reencodeObject(deepGsc);
  ASSERT_TRUE(gsc);
  EXPECT_EQ(gsc->keys.gsc,
            std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']'));
}

TEST(Reencode, LoneSurrogatesAndInvalidUtf8AsTheTerminalReaderReadsThem) {
  auto r = reencodeObject("{\"uid\":\"\\udc00\\ud800\\ud83d\\ude00\xFF\",\"k\\ud800\":1}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reencoded,
            "{\n  \"k\xEF\xBF\xBD\": 1,\n  \"uid\": \"\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80"
            "\xEF\xBF\xBD\"\n}");
  EXPECT_EQ(r->keys.uid, "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zrn::diagnostics
