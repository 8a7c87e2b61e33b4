// Invoice assembly: one INP file to the invoice request sent to the terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "core/log.h"
#include "inp/inp.h"
#include "records/records.h"

namespace zrn {

// The invoice the terminal signed under a full invoice number (the refund
// reference); its error text is logged as the reason for going without.
using InvoiceLookup = std::function<Result<InvoiceDetailsResponse>(const std::string& number)>;

// Builds the invoice request of one INP file's records (readINPLines).
// Applies the records in order, reads only `config`, logs every step through
// `log`, and for a refund reference asks `lookup` for the referenced invoice
// (once per K record that names one); when the lookup fails, the refund
// carries the full number and the current local time.
//
// Errors: "no items found in invoice"; "line %d: Sale line has %d parts,
// expected at least 9: %s" for a sale line with fewer than nine fields (a
// cut or broken item, which would otherwise be left out of the signed
// sale); "amount out of range: %v" when an
// amount's hundredths do not fit a signed 32-bit integer (the amount could
// not be rounded without sending a wrong value); and
// `line %d: %s (field %d) is not a number: "%s"` when a sale line's unit
// price, quantity or discount, or a payment line's amount, holds text that
// is not a number (an empty field keeps its default: price and quantity 0,
// no discount, no amount; a payment amount of blanks alone counts as empty).
// Every other fault of the content is logged or tolerated. Safe to call
// concurrently.
[[nodiscard]] Result<InvoiceRequest> assembleInvoice(const std::vector<INPLine>& lines,
                                                     const Config& config, Logger& log,
                                                     const InvoiceLookup& lookup);

// The back office's own number of the sale in `lines`, read as the
// assembly reads it (V and Q records); empty when none names one.
std::string backOfficeNumber(const std::vector<INPLine>& lines);

// True when assembling `lines` under `config` asks the terminal for a
// refunded invoice (a buyer record names a refund number and a prefix is
// set), so that the assembly must wait for the terminal's turn.
bool needsRefundLookup(const std::vector<INPLine>& lines, const Config& config);

// A GTIN made of the ASCII digits of `field`: 8 to 14 digits as they are,
// more than 14 cut to the first 14, fewer than 8 padded with leading zeros
// to 8 (so a field without digits gives "00000000").
std::string formatGTIN(std::string_view field);

// Rounds to hundredths: `value` times 100 plus 0.5, cut toward zero into a
// signed 32-bit integer, divided by 100. Half up for non-negative values,
// subject to binary representation (1.005 gives 1.00; -2.50 gives -2.49).
// Empty when the hundredths do not fit a signed 32-bit integer (or the
// value is not finite).
std::optional<double> roundToHundredths(double value);

}  // namespace zrn
