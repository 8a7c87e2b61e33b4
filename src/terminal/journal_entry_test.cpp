#include "terminal/journal_entry.h"

#include <gtest/gtest.h>

#include "core/timefmt.h"

namespace zrn {
namespace {

using Kind = EntryVerdict::Kind;
using namespace std::chrono_literals;

InvoiceData sale() {
  InvoiceData d;
  d.InvoiceType = "Normal";
  d.TransactionType = "Sale";
  d.Cashier = "";
  d.Items = {Item{"HLJEB BIJELI 500G", "3870001000012", {"Е"}, 2.4, 1.2, 2},
             Item{"MLIJEKO 2.8%", "", {"Е"}, 7.7, 7.7, 1}};
  d.Payment = {Payment{10.1, "Cash"}};
  return d;
}

// A journal entry whose copy of the request is `request` (a JSON object).
std::string entry(const std::string& request,
                  const std::string& signedAt = "2030-01-01T10:00:00.000+01:00") {
  return R"({"invoiceRequest":)" + request +
         R"(,"invoiceResponse":{"invoiceNumber":"P-7","sdcDateTime":")" + signedAt +
         R"(","totalAmount":10.1}})";
}

constexpr const char* kItems =
    R"("items":[{"name":"HLJEB BIJELI 500G","gtin":"3870001000012","labels":["Е"],"totalAmount":2.4,"unitPrice":1.2,"quantity":2},)"
    R"({"name":"MLIJEKO 2.8%","labels":["Е"],"totalAmount":7.7,"unitPrice":7.7,"quantity":1}])";
constexpr const char* kPayment = R"("payment":[{"amount":10.1,"paymentType":"Cash"}])";

std::string request(const std::string& items = kItems, const std::string& payment = kPayment,
                    const std::string& more = R"("cashier":"")") {
  return R"({"invoiceType":"Normal","transactionType":"Sale",)" + payment + "," + items + "," +
         more + "}";
}

TEST(JournalEntry, RepresentationNeverDecidesAndWhatATerminalKeepsTellsAnotherSale) {
  struct Case {
    const char* name;
    std::string body;
    Kind kind;
    std::string why;  // a part of the reason; empty: any
  };
  const std::string recased =
      std::string(kItems).replace(std::string(kItems).find("MLIJEKO"), 7, "mlijeko");
  const Case cases[] = {
      {"as sent", entry(request()), Kind::SameSale, ""},
      {"keys in another order and case, 7.70 for 7.7, amounts as text",
       entry(
           R"({"Items":[{"quantity":2,"unitPrice":"1.20","totalAmount":2.40,"labels":["Е"],"gtin":"3870001000012","name":"HLJEB BIJELI 500G"},)"
           R"({"name":"MLIJEKO 2.8%","labels":["Е"],"totalAmount":"7.70","unitPrice":7.70,"quantity":"1"}],)"
           R"("PAYMENT":[{"paymentType":"Cash","amount":"10.10"}],"transactionType":"Sale","invoiceType":"Normal"})"),
       Kind::SameSale, ""},
      {"fields of the terminal's own at their defaults, a null cashier",
       entry(request(kItems, kPayment, R"("cashier":null,"discount":0,"buyerId":null,"extra":{})")),
       Kind::SameSale, ""},
      {"another total",
       entry(request(std::string(kItems).replace(std::string(kItems).find("7.7"), 3, "7.9"))),
       Kind::AnotherSale, "its total is 10.30 where 10.10 was sent"},
      {"another number of items",
       entry(request(
           R"("items":[{"name":"HLJEB BIJELI 500G","gtin":"3870001000012","labels":["Е"],"totalAmount":10.1,"unitPrice":5.05,"quantity":2}])")),
       Kind::AnotherSale, "it has 1 items where 2 were sent"},
      {"another quantity and price, same total",
       entry(request(
           R"("items":[{"name":"HLJEB BIJELI 500G","gtin":"3870001000012","labels":["Е"],"totalAmount":2.4,"unitPrice":2.4,"quantity":1},)"
           R"({"name":"MLIJEKO 2.8%","labels":["Е"],"totalAmount":7.7,"unitPrice":7.7,"quantity":1}])")),
       Kind::AnotherSale, "its item 1 is 1 at 2.40 where 2 at 1.20 was sent"},
      {"another payment",
       entry(request(kItems, R"("payment":[{"amount":10.1,"paymentType":"Card"}])")),
       Kind::AnotherSale, "its payment is 10.10 Card where 10.10 Cash was sent"},
      {"signed well before the request was sent", entry(request(), "2029-12-31T23:00:00Z"),
       Kind::AnotherSale, "before this sale was sent"},
      {"a name in other case", entry(request(recased)), Kind::CannotTell,
       R"(invoiceRequest.items[2].name reads "mlijeko 2.8%" where "MLIJEKO 2.8%" was sent)"},
      // Another sale at the same amounts reads so too: a terminal may
      // shorten or rewrite a name, so a name never proves another sale.
      {"another name, the same amounts",
       entry(request(std::string(kItems).replace(std::string(kItems).find("MLIJEKO 2.8%"), 12,
                                                 "MLIJEKO 3.2%"))),
       Kind::CannotTell,
       R"(invoiceRequest.items[2].name reads "MLIJEKO 3.2%" where "MLIJEKO 2.8%" was sent)"},
      {"a missing GTIN",
       entry(request(std::string(kItems).replace(
           std::string(kItems).find(R"("gtin":"3870001000012",)"), 23, ""))),
       Kind::CannotTell, R"(invoiceRequest.items[1].gtin is missing (sent "3870001000012"))"},
      {"a field the agent did not send",
       entry(request(kItems, kPayment, R"("cashier":"","buyerId":"4400000000001")")),
       Kind::CannotTell, R"(invoiceRequest.buyerId holds "4400000000001", which was not sent)"},
      {"the answer only",
       R"({"invoiceResponse":{"invoiceNumber":"P-7","sdcDateTime":"2030-01-01T10:00:00Z"}})",
       Kind::CannotTell, "the entry holds no copy of the request"},
      {"no items in the copy", entry(request(R"("items":null)")), Kind::CannotTell, ""},
      {"an amount that is no number",
       entry(request(std::string(kItems).replace(std::string(kItems).find("\"unitPrice\":7.7"), 15,
                                                 "\"unitPrice\":\"7,70\""))),
       Kind::CannotTell, ""},
      {"not JSON", "<html>", Kind::CannotTell, "the entry does not read as JSON"},
  };
  const auto sentAt = parseRfc3339("2030-01-01T09:59:59+01:00");
  ASSERT_TRUE(sentAt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = judgeJournalEntry(c.body, sale(), sentAt);
    EXPECT_EQ(v.kind, c.kind) << v.why;
    EXPECT_NE(v.why.find(c.why), std::string::npos) << v.why;
  }
}

// The clock allowance: an entry the terminal dates a little before the
// sending (its clock is behind) may still be this sale; without a sending
// time nothing is judged by time.
TEST(JournalEntry, ASigningTimeDecidesOnlyBeyondTheClockAllowance) {
  const auto sentAt = *parseRfc3339("2030-01-01T10:00:00+01:00");
  const std::string body = entry(request(), "2030-01-01T09:55:00.000+01:00");
  EXPECT_EQ(judgeJournalEntry(body, sale(), sentAt).kind, Kind::SameSale);
  EXPECT_EQ(judgeJournalEntry(body, sale(), sentAt + kJournalClockAllowance).kind,
            Kind::AnotherSale);
  EXPECT_EQ(judgeJournalEntry(body, sale(), std::nullopt).kind, Kind::SameSale);
  // A time without an offset names no instant: not judged by time.
  EXPECT_EQ(judgeJournalEntry(entry(request(), "2029-01-01T09:00:00"), sale(), sentAt).kind,
            Kind::SameSale);
}

TEST(JournalEntry, TheAnswerIsReadFromTheEntry) {
  auto answer = journalEntryAnswer(entry(request()));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->InvoiceNumber, "P-7");
  EXPECT_FALSE(journalEntryAnswer(R"({"invoiceRequest":{}})"));
  EXPECT_FALSE(journalEntryAnswer(R"({"invoiceResponse":{"totalAmount":1}})"));
}

TEST(Rfc3339, ReadsOffsetsAndFractionsAndRefusesTheRest) {
  const auto utc = parseRfc3339("2025-03-14T08:26:53Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(parseRfc3339("2025-03-14T09:26:53+01:00"), utc);
  EXPECT_EQ(parseRfc3339("2025-03-14T03:26:53-05:00"), utc);
  EXPECT_EQ(parseRfc3339("2025-03-14T09:26:53.250+01:00"), *utc + 250ms);
  for (const char* bad :
       {"", "2025-03-14T09:26:53", "2025-02-30T09:26:53Z", "2025-03-14 9:26:53Z",
        "2025-03-14T09:26:53+0100", "2025-03-14T09:26:53.Z", "2025-03-14T09:26:53Zjunk"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace zrn
