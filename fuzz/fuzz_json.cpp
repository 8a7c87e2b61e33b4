// The terminal's answers as they may arrive: every record reader of the
// agent's JSON rules, the reader that decodes over an existing request, and
// the re-encoding of free-form status and settings answers.
//
// Properties: no reader crashes; whatever a reader accepts, the writer
// writes as JSON that the same reader accepts and that writes back to the
// same value, and from then on to the same bytes (what is archived reads
// back as what was archived). "Same value" and not "same bytes" at once
// because the JSON reader keeps no sign on an integer zero: -0.0 is written
// "-0", which reads back as 0.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/reencode.h"
#include "support.h"
#include "terminal/json.h"

namespace {

template <typename Read>
void roundTrip(const char* record, std::string_view body, Read read) {
  auto first = read(body);
  if (!first) return;
  for (auto style : {zrn::json::Style::Indented, zrn::json::Style::Compact}) {
    const std::string written = zrn::json::write(*first, style);
    auto again = read(written);
    ZRN_FUZZ_CHECK(again.has_value(),
                   std::string(record) + ": " + again.error().message() + "\n" + written);
    const std::string rewritten = zrn::json::write(*again, style);
    ZRN_FUZZ_CHECK(zrn::fuzz::sameJsonValue(written, rewritten),
                   std::string(record) + "\n" + written);
    auto third = read(rewritten);
    ZRN_FUZZ_CHECK(third.has_value() && zrn::json::write(*third, style) == rewritten,
                   std::string(record) + "\n" + rewritten);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  roundTrip("InvoiceResponse", body, zrn::json::readInvoiceResponse);
  roundTrip("ErrorResponse", body, zrn::json::readErrorResponse);
  roundTrip("POSStatusResponse", body, zrn::json::readPOSStatusResponse);
  roundTrip("InvoiceDetailsResponse", body, zrn::json::readInvoiceDetailsResponse);
  roundTrip("InvoiceRequest", body, zrn::json::readInvoiceRequest);

  // A test invoice file decoded over the built-in test invoice.
  zrn::InvoiceRequest over;
  over.InvoiceRequest.InvoiceType = "Normal";
  over.InvoiceRequest.Items.resize(2);
  over.InvoiceRequest.Items[0].Labels = {"\xD0\x95"};
  over.InvoiceRequest.Payment.resize(1);
  (void)zrn::json::readInvoiceRequestOver(body, over);
  (void)zrn::json::write(over);

  if (auto decoded = zrn::diagnostics::reencodeObject(body)) {
    auto again = zrn::diagnostics::reencodeObject(decoded->reencoded);
    ZRN_FUZZ_CHECK(again.has_value(), decoded->reencoded);
    ZRN_FUZZ_CHECK(zrn::fuzz::sameJsonValue(decoded->reencoded, again->reencoded),
                   decoded->reencoded);
    auto third = zrn::diagnostics::reencodeObject(again->reencoded);
    ZRN_FUZZ_CHECK(third.has_value() && third->reencoded == again->reencoded, again->reencoded);
  }
  return 0;
}
