#include "intake/last_invoice.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace zrn {
namespace {

using namespace std::chrono_literals;

KnownInvoice invoice(int64_t counter, const std::string& prefix = "P-") {
  KnownInvoice k;
  k.number = {prefix, counter};
  k.request.InvoiceType = "Normal";
  k.request.TransactionType = "Sale";
  k.request.Items = {Item{"KAFA", "", {"Е"}, 2.4, 1.2, 2}};
  k.sentAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  return k;
}

// The file is the agent's own record of the last invoice: it reads back as
// written, only newer invoices replace it, and in a burst it is written at
// most once per period, the newest at the next due note or at flush.
TEST(LastInvoice, KeepsTheNewestAndWritesItAtMostOncePerPeriod) {
  testing::TempDir dir;
  const std::string path = dir.join("last_invoice.txt");
  std::chrono::milliseconds every = 1h;
  {
    LastInvoice last(path, every);
    EXPECT_FALSE(last.get());
    ASSERT_TRUE(last.note(invoice(7)));
    ASSERT_TRUE(last.note(invoice(5)));  // older: ignored
    ASSERT_TRUE(last.note(invoice(8)));  // newer, but the period has not passed
    EXPECT_EQ(last.get()->number.counter, 8);
    EXPECT_EQ(LastInvoice::read(testing::readFile(path))->number.counter, 7);
    ASSERT_TRUE(last.flush());
    EXPECT_EQ(LastInvoice::read(testing::readFile(path))->number.counter, 8);
    every = 0ms;
    ASSERT_TRUE(last.note(invoice(2, "Q-")));  // another security element starts anew
  }
  LastInvoice again(path, every);
  auto kept = again.get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->number.text(), "Q-2");
  EXPECT_EQ(kept->request, invoice(2).request);
  EXPECT_EQ(kept->sentAt, invoice(2).sentAt);
  // A torn or foreign file is nothing known.
  for (const char* text : {"", "Invoice: P-7\n", "Invoice: P-7\nSent at: now\n{}",
                           "Invoice: P-7\nSent at: 2026-01-01T00:00:00Z\n<html>"}) {
    EXPECT_FALSE(LastInvoice::read(text)) << text;
  }
}

}  // namespace
}  // namespace zrn
