// Invoice assembly: one INP file to the invoice request sent to the terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/agent.h"
#include "terminal/records.h"

namespace zrn {

// Reads the INP file at `path` and builds its invoice request. Takes one
// configuration snapshot at its start and uses only that. Applies the
// records in file order, logs every step through agent.logger, and for a
// refund reference asks the terminal for the referenced invoice
// (getInvoiceDetails), waiting for the answer without regard to the agent's
// cancellation.
//
// Errors: the read error of the file, unchanged; "no items found in invoice";
// and "amount out of range: %v" when an amount's hundredths do not fit a
// signed 32-bit integer (the amount could not be rounded without sending a
// wrong value). Every other fault of the content is logged or tolerated.
// Safe to call concurrently for different files.
[[nodiscard]] Result<InvoiceRequest> parseINPFile(Agent& agent, const std::string& path);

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
