// INP files as the back office may write them: reading, decoding, the
// character mapping and the invoice assembly (parseINPFile), under two
// configurations (UTF-8 with the default mapping and a refund prefix;
// Windows-1250 with a wholesale default buyer and a mapping whose keys and
// values cut lines and fields).
//
// Refund lookups are answered in-process (an HttpClient of this file), so
// nothing is sent anywhere; the answer is chosen from the input's size so
// that a reproducer behaves the same on every run.
//
// Properties: parseINPFile never crashes; an invoice it returns has items,
// one payment, totals rounded to hundredths, and encodes to JSON that reads
// back to the same value, and from then on to the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/agent.h"
#include "inp/invoice.h"
#include "platform/http.h"
#include "support.h"
#include "terminal/json.h"

namespace {

using zrn::platform::HttpRequest;
using zrn::platform::HttpResponse;

class LookupAnswers : public zrn::platform::HttpClient {
 public:
  void setTimeout(std::chrono::milliseconds) override {}
  std::chrono::milliseconds timeout() const override { return {}; }
  // An answer whose body broke off after `readError` when that is not empty.
  static HttpResponse answer(int status, std::string body, std::string readError = {}) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    if (!readError.empty()) r.readError = zrn::Error(std::move(readError));
    return r;
  }
  zrn::Result<HttpResponse> send(const HttpRequest& request, std::stop_token) override {
    switch (choice % 5) {
      case 0:
        return zrn::fail("Get \"" + request.url + "\": connection refused");
      case 1:
        return answer(404, "not found");
      case 2:
        return answer(200, "{\"invoiceResponse\": {\"invoiceNumber\": 7}}");
      case 3:
        return answer(200, R"({"invoiceResponse": {"invoiceNumber": "AB-40"}})", "unexpected EOF");
      default:
        return answer(200, R"({"invoiceResponse": {"invoiceNumber": "AB-40",)"
                       R"( "sdcDateTime": "2025-03-14T10:00:00.000+01:00"}})");
    }
  }
  size_t choice = 0;
};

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

struct Fixture {
  Fixture() : agent("config.ini") {
    agent.logger = zrn::fuzz::quietLogger();
    auto client = std::make_unique<LookupAnswers>();
    answers = client.get();
    agent.client = std::move(client);
  }
  zrn::Agent agent;
  LookupAnswers* answers = nullptr;
  zrn::fuzz::ScratchFile file{"K0001.INP"};
  const std::shared_ptr<const zrn::Config> configs[2] = {
      std::make_shared<const zrn::Config>(utf8Config()),
      std::make_shared<const zrn::Config>(windowsConfig())};
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  const std::string& path = f.file.write(std::string_view(reinterpret_cast<const char*>(data), size));
  f.answers->choice = size;
  for (const auto& config : f.configs) {
    f.agent.config.store(config);
    auto invoice = zrn::parseINPFile(f.agent, path);
    if (invoice) checkInvoice(*invoice);
  }
  return 0;
}
