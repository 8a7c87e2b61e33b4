// The terminal's base address, derived from the configured invoice endpoint
// (such as "http://192.0.2.1:3566/api/invoices").
//
// Both rules compare case-sensitively and return the endpoint unchanged when
// their pattern is absent. Callers append the path ("/api/status") as it
// stands, with no slash added or removed. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zrn {

// Everything before the first "/api/", when that occurrence starts after the
// first character; else the whole endpoint. Used by the readiness check and
// the PIN unlock.
std::string cutBaseAddress(std::string_view endpoint);

// The endpoint without a final "/api/invoices"; else the whole endpoint.
// Used by the invoice-details lookup and the console queries.
std::string trimmedBaseAddress(std::string_view endpoint);

}  // namespace zrn
