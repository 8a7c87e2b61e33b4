// INP files as the back office may write them: decoding, the character
// mapping and the invoice assembly (decodeINPLines, assembleInvoice), under
// two configurations (UTF-8 with the default mapping and a refund prefix;
// Windows-1250 with a wholesale default buyer and a mapping whose keys and
// values cut lines and fields).
//
// Refund lookups are answered by a function of this file, so nothing is sent
// anywhere; the answer is chosen from the input's size so that a reproducer
// behaves the same on every run.
//
// Properties: the assembly never crashes; an invoice it returns has items,
// one payment, totals rounded to hundredths, and encodes to JSON that reads
// back to the same value, and from then on to the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "inp/inp.h"
#include "inp/invoice.h"
#include "support.h"
#include "terminal/json.h"

namespace {

// The lookup's outcomes as the terminal client reports them: no answer, a
// refusal, an answer without the time, one that broke off, a full one.
zrn::Result<zrn::InvoiceDetailsResponse> lookupAnswer(size_t choice, const std::string& number) {
  const char* body = nullptr;
  switch (choice % 5) {
    case 0:
      return zrn::fail("failed to fetch invoice: Get \"http://127.0.0.1:9/api/invoices/" + number +
                       "\": connection refused");
    case 1:
      return zrn::fail("API returned HTTP 404: not found");
    case 2:
      body = "{\"invoiceResponse\": {\"invoiceNumber\": 7}}";
      break;
    case 3:
      return zrn::fail("failed to read response: unexpected EOF");
    default:
      body = R"({"invoiceResponse": {"invoiceNumber": "AB-40",)"
             R"( "sdcDateTime": "2025-03-14T10:00:00.000+01:00"}})";
      break;
  }
  auto details = zrn::json::readInvoiceDetailsResponse(body);
  if (!details) return zrn::fail(details.error().wrap("failed to parse response"));
  return details;
}

zrn::Config utf8Config() {
  zrn::Config c;
  c.WatchDir = "in";
  c.BearerToken = "fuzz";
  c.Endpoint = "http://127.0.0.1:9/api/invoices";
  c.InvoiceNumberPrefix = "AB-";
  c.TaxLabels = zrn::defaultTaxLabels();
  c.TaxRates = zrn::defaultTaxRates();
  c.CharacterMapping = zrn::defaultCharacterMapping();
  return c;
}

zrn::Config windowsConfig() {
  zrn::Config c = utf8Config();
  c.FileEncoding = "Windows-1250";
  c.DefaultBuyerID = "4400000000000";
  c.InvoiceNumberPrefix.clear();
  c.TaxRates = {{"1", 0.0}, {"2", 0.17}, {"3", 1e300}, {"4", -1}};
  c.CharacterMapping = {{"|", ";"}, {"^", "\n"}, {"S;", "S;;"}, {"0", "00"}, {"{", "\xC5\xA0"}};
  return c;
}

void checkInvoice(const zrn::InvoiceRequest& request) {
  const auto& data = request.InvoiceRequest;
  ZRN_FUZZ_CHECK(!data.Items.empty(), "invoice without items");
  ZRN_FUZZ_CHECK(data.Payment.size() == 1, "payments: " + std::to_string(data.Payment.size()));
  for (const auto& item : data.Items) {
    ZRN_FUZZ_CHECK(item.Labels.size() == 1, item.Name);
    ZRN_FUZZ_CHECK(item.GTIN.size() >= 8 && item.GTIN.size() <= 14, item.GTIN);
    ZRN_FUZZ_CHECK(std::isfinite(item.TotalAmount), item.Name);
    ZRN_FUZZ_CHECK(std::abs(item.TotalAmount) < 21474837, item.Name);
  }
  auto encoded = zrn::json::encode(request);
  ZRN_FUZZ_CHECK(encoded.has_value(), encoded.error().message());
  auto back = zrn::json::readInvoiceRequest(*encoded);
  ZRN_FUZZ_CHECK(back.has_value(), back.error().message() + "\n" + *encoded);
  // The same value (a price of "-.00" is -0, written "-0", read back as 0),
  // and from then on the same bytes.
  const std::string rewritten = zrn::json::write(*back);
  ZRN_FUZZ_CHECK(zrn::fuzz::sameJsonValue(*encoded, rewritten), *encoded);
  auto third = zrn::json::readInvoiceRequest(rewritten);
  ZRN_FUZZ_CHECK(third.has_value() && zrn::json::write(*third) == rewritten, rewritten);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto log = zrn::fuzz::quietLogger();
  static const zrn::Config configs[2] = {utf8Config(), windowsConfig()};
  const zrn::InvoiceLookup lookup = [size](const std::string& number) {
    return lookupAnswer(size, number);
  };
  for (const auto& config : configs) {
    auto lines =
        zrn::decodeINPLines(std::string(reinterpret_cast<const char*>(data), size), config);
    if (!lines) continue;
    auto invoice = zrn::assembleInvoice(*lines, config, *log, lookup);
    if (invoice) checkInvoice(*invoice);
  }
  return 0;
}
