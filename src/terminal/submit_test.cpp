#include "terminal/submit.h"

#include <cmath>
#include <functional>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "support/fixtures.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using testing::TempDir;

// An Agent with the test configuration, changed by `adjust`, whose log and
// console output are captured.
struct Fixture {
  explicit Fixture(const std::function<void(Config&)>& adjust = {})
      : t(testing::makeTestAgent(dir, configured(dir, adjust))) {
    t.agent->consoleWriter = [this](std::string_view s) {
      std::lock_guard lock(mu);
      console += s;
    };
  }
  static Config configured(const TempDir& d, const std::function<void(Config&)>& adjust) {
    Config c = testing::testConfig(d);
    if (adjust) adjust(c);
    return c;
  }

  Agent& agent() { return *t.agent; }
  std::vector<std::string> log() const { return t.log->lines(); }
  std::string printed() {
    std::lock_guard lock(mu);
    return console;
  }

  TempDir dir;
  testing::TestAgent t;
  std::mutex mu;
  std::string console;
};

InvoiceRequest sampleInvoice() {
  InvoiceRequest r;
  auto& d = r.InvoiceRequest;
  d.InvoiceType = "Normal";
  d.TransactionType = "Sale";
  d.Payment.push_back({.Amount = 10, .PaymentType = "Cash"});
  Item item;
  item.Name = "Kid's toy";
  item.Labels.push_back("\xD0\x95");
  item.TotalAmount = 10;
  item.UnitPrice = 10;
  item.Quantity = 1;
  d.Items.push_back(item);
  d.Cashier = "Agent";
  return r;
}

TEST(MaskToken, NeverShowsAShortTokenWhole) {
  struct Case {
    std::string token;
    std::string masked;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "****"},
      {"test-token", "****"},
      {"12345678901234", "****"},  // 14 characters
      {"123456789012345", "1234567890...2345"},
      {"eyJhbGciOiJIUzI1NiJ9.payload.sig", "eyJhbGciOi....sig"},
      // Characters, not bytes: ten Cyrillic letters then "..." and four more.
      {"\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96\xD0\x97\xD0\x98\xD0\x99xyz1234",
       "\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96\xD0\x97\xD0\x98\xD0\x99...1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskToken(c.token), c.masked) << c.token;
}

TEST(CurlCommand, PiecesAndQuoting) {
  TempDir dir;
  Config c = testing::testConfig(dir);
  c.Endpoint = "http://127.0.0.1:3566/api/invoices";
  c.BearerToken = "abcdefghij-secret-wxyz";
  EXPECT_EQ(generateCurlCommand(c, "{\"name\": \"Kid's toy\"}"),
            "curl -X POST \\\n"
            "  'http://127.0.0.1:3566/api/invoices' \\\n"
            "  -H 'Authorization: Bearer abcdefghij...wxyz' \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  -d '{\"name\": \"Kid'\\''s toy\"}'");

  c.RequestID = "REQ-1";
  EXPECT_EQ(generateCurlCommand(c, "{}"),
            "curl -X POST \\\n"
            "  'http://127.0.0.1:3566/api/invoices' \\\n"
            "  -H 'Authorization: Bearer abcdefghij...wxyz' \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  -H 'RequestId: REQ-1' \\\n"
            "  -d '{}'");
}

TEST(ErrorTextLists, GoStyleBrackets) {
  List<ModelStateEntry> entries;
  EXPECT_EQ(formatModelState(entries), "[]");
  entries.push_back({.Property = "P", .Errors = {}});
  entries[0].Errors.push_back("E1");
  entries[0].Errors.push_back("E2");
  entries.push_back({.Property = "Q", .Errors = {}});
  EXPECT_EQ(formatModelState(entries), "[{P [E1 E2]} {Q []}]");
  EXPECT_EQ(formatList(entries[0].Errors), "[E1 E2]");
}

TEST(SendToAPI, DryRunSendsNothingAndAnswersWithPlaceholder) {
  Fixture f([](Config& c) {
    c.DryRun = true;
    c.LogLevel = "DEBUG";
    c.BearerToken = "0123456789abcdefSECRET-TOKEN-TAIL";
  });

  const auto before = platform::localNow();
  auto r = sendToAPI(f.agent(), sampleInvoice());
  ASSERT_TRUE(r) << r.error().message();

  const std::string body = json::write(sampleInvoice());
  std::string quoted = std::regex_replace(body, std::regex("'"), "'\\''");
  const std::string command = "curl -X POST \\\n"
                              "  'http://127.0.0.1:9/api/invoices' \\\n"
                              "  -H 'Authorization: Bearer 0123456789...TAIL' \\\n"
                              "  -H 'Content-Type: application/json' \\\n"
                              "  -d '" + quoted + "'";
  EXPECT_NE(quoted.find("Kid'\\''s toy"), std::string::npos);
  EXPECT_EQ(f.log(), std::vector<std::string>{"DRY RUN - Would execute:\n" + command});
  EXPECT_EQ(f.printed(), "\n=== DRY RUN MODE ===\n" + command + "\n===================\n\n");

  EXPECT_TRUE(std::regex_match(r->InvoiceNumber, std::regex("DRYRUN-\\d{8}-\\d{6}")));
  EXPECT_GE(r->InvoiceNumber.substr(7), compactDateTime(before));
  EXPECT_EQ(r->InvoiceCounter, "999/999\xD0\x9F\xD0\x9F");
  EXPECT_EQ(r->Messages, "DRY RUN - No actual API call made");
  EXPECT_EQ(r->MRC, "00-0000-DRYRUN");
  EXPECT_EQ(r->Journal, "=== DRY RUN MODE ===\nNo actual receipt generated\n");
  EXPECT_EQ(r->TotalAmount, 0);
  InvoiceResponse expected = dryRunResponse(platform::toLocalTime({}));
  expected.InvoiceNumber = r->InvoiceNumber;
  EXPECT_EQ(json::write(*r), json::write(expected));
  EXPECT_NE(json::write(*r).find("\"taxItems\": null,"), std::string::npos);

  for (const auto& line : f.log()) EXPECT_EQ(line.find("SECRET"), std::string::npos);
  EXPECT_EQ(f.printed().find("SECRET"), std::string::npos);
}

TEST(SendToAPI, DryRunCommandShowsReceiptOptionsAndRequestId) {
  Fixture f([](Config& c) {
    c.DryRun = true;
    c.SaveReceiptImage = true;
    c.ReceiptImageFormat = "Pdf";
    c.RequestID = "R-7";
  });
  ASSERT_TRUE(sendToAPI(f.agent(), sampleInvoice()));
  const std::string printed = f.printed();
  EXPECT_NE(printed.find("  -H 'RequestId: R-7' \\\n  -d '{\n  \"invoiceRequest\": {"),
            std::string::npos);
  EXPECT_NE(printed.find("  },\n  \"renderReceiptImage\": true,\n  \"receiptImageFormat\": "
                         "\"Pdf\",\n  \"receiptLayout\": \"Slip\"\n}'\n==================="),
            std::string::npos);
}

TEST(DryRunResponse, NumberFollowsTheLocalTime) {
  platform::LocalTime t;
  t.year = 2025;
  t.month = 3;
  t.day = 4;
  t.hour = 5;
  t.minute = 6;
  t.second = 7;
  EXPECT_EQ(dryRunResponse(t).InvoiceNumber, "DRYRUN-20250304-050607");
  t.second = 8;
  EXPECT_EQ(dryRunResponse(t).InvoiceNumber, "DRYRUN-20250304-050608");
}

TEST(SendToAPI, FailuresBeforeAnAnswer) {
  {
    Fixture f;
    InvoiceRequest r = sampleInvoice();
    r.InvoiceRequest.Items[0].Quantity = std::nan("");
    auto e = sendToAPI(f.agent(), r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "failed to marshal invoice: json: unsupported value: NaN");
  }
  for (const char* endpoint : {"127.0.0.1:3566/api/invoices", "http://127.0.0.1:3566/a\nb",
                               "http://[127.0.0.1/api/invoices"}) {
    Fixture f([&](Config& c) { c.Endpoint = endpoint; });
    auto e = sendToAPI(f.agent(), sampleInvoice());
    ASSERT_FALSE(e) << endpoint;
    EXPECT_EQ(e.error().message().rfind("failed to create request: ", 0), 0u)
        << e.error().message();
    EXPECT_TRUE(f.log().empty());
  }
  {
    // Nothing listens on the discard port of the test configuration.
    Fixture f;
    auto e = sendToAPI(f.agent(), sampleInvoice());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message().rfind("request failed: ", 0), 0u) << e.error().message();
    EXPECT_NE(e.error().message().find("connection refused"), std::string::npos);
    EXPECT_TRUE(f.log().empty());
  }
}

}  // namespace
}  // namespace zrn
