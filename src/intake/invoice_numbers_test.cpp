/*
 * Checks how invoice numbers are split, and what the record answers after a sequence of notes on
 * one object.
 */
#include "intake/invoice_numbers.h"

#include <gtest/gtest.h>

namespace zrn {
namespace {

TEST(InvoiceNumbers, SplitsTheTrailingCounterFromThePrefix) {
  struct Case {
    const char* text;
    std::optional<InvoiceNumber> want;
  };
  // The counter is kept as a number: "0007" becomes 7, and text() would not give the zeros back.
  const Case cases[] = {
      {"ZRN0SIM1-ZRN0SIM1-42", InvoiceNumber{"ZRN0SIM1-ZRN0SIM1-", 42}},
      {"ABC12XYZ-ABC12XYZ-0007", InvoiceNumber{"ABC12XYZ-ABC12XYZ-", 7}},
      {"17", InvoiceNumber{"", 17}},
      {"X-", std::nullopt},
      {"", std::nullopt},
      // More digits than a counter can hold: the last 18 are the counter.
      {"P-1234567890123456789", InvoiceNumber{"P-1", 234567890123456789}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitInvoiceNumber(c.text), c.want);
  }
  EXPECT_EQ((InvoiceNumber{"A-", 9}).text(), "A-9");
}

TEST(InvoiceNumbers, KeepsTheHighestOwnNumberAndStartsAnewWithANewPrefix) {
  InvoiceNumbers numbers;
  EXPECT_FALSE(numbers.last());
  // A-7 comes after A-12, so last() must go by the highest counter, not the latest note.
  for (const char* n : {"A-5", "A-12", "A-7", "not a number"}) numbers.note(n);
  EXPECT_EQ(numbers.last(), (InvoiceNumber{"A-", 12}));
  EXPECT_TRUE(numbers.isOwn({"A-", 7}));
  EXPECT_FALSE(numbers.isOwn({"A-", 8}));
  EXPECT_FALSE(numbers.isOwn({"B-", 7}));

  numbers.note("B-3");  // a new security element
  // 3 is below 12 yet is now the highest, as the new prefix cleared the counters.
  EXPECT_EQ(numbers.last(), (InvoiceNumber{"B-", 3}));
  EXPECT_FALSE(numbers.isOwn({"A-", 12}));
}

}  // namespace
}  // namespace zrn
