#include "base/csv.h"

#include <gtest/gtest.h>

namespace zrn {
namespace {

TEST(Csv, FieldsAreQuotedAsRfc4180Asks) {
  EXPECT_EQ(csv::row({"a", "b,c", "say \"hi\"", "two\r\nlines", " edge", ""}),
            "a,\"b,c\",\"say \"\"hi\"\"\",\"two\r\nlines\",\" edge\",\r\n");
}

// Text from outside that a spreadsheet program would take for a formula is
// shown as text; everything else is written as it is.
TEST(Csv, TextThatWouldBeAFormulaIsWrittenAsText) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"=HYPERLINK(\"http://x\",\"pay\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"pay\"\")\""},
           {"+381 11", "'+381 11"},
           {"-5", "'-5"},
           {"@SUM(A1)", "'@SUM(A1)"},
           {"\tx", "'\tx"},
           {"K0001.INP", "K0001.INP"},
           {"Operator 7", "Operator 7"},
           {"", ""},
       }) {
    std::string out;
    csv::appendText(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

}  // namespace
}  // namespace zrn
