// Refund reference lookup: asks the terminal for an invoice it signed earlier.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/agent.h"
#include "core/config.h"
#include "terminal/records.h"

namespace zrn {

// GETs <trimmed base address>/api/invoices/<number> with the Authorization
// header (always, "Bearer " + token) and RequestId (only when configured),
// through agent.client, never tied to the agent's cancellation: it ends with
// the answer or the client's time limit. Reads Endpoint, BearerToken and
// RequestID from `config` only. The number is inserted unchanged.
//
// Logs "Fetching invoice details for refund: %s" before the request and
// "Successfully fetched invoice %s, sdcDateTime: %s" on success; logs nothing
// on failure. Errors:
//   "failed to create request: %v"  the address does not parse
//   "failed to fetch invoice: %v"   no answer (refused, timeout, transport)
//   "failed to read response: %v"   the body could not be read
//   "failed to parse response: %v"  status 200 with a body that does not
//                                   read as an InvoiceDetailsResponse
//   "API returned HTTP %d: %s"      any status but 200, with the body
// No retry. Thread-safe.
[[nodiscard]] Result<InvoiceDetailsResponse> getInvoiceDetails(Agent& agent, const Config& config,
                                                               const std::string& number);

// The same with the configuration in force at the call.
[[nodiscard]] Result<InvoiceDetailsResponse> getInvoiceDetails(Agent& agent,
                                                               const std::string& number);

}  // namespace zrn
