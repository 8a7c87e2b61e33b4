// The agent's JSON writing and reading rules for the terminal's records.
//
// Writing: keys in record order, omitted-when-empty keys left out, empty
// lists as null (or [] when read as []), <, >, & as \u003c \u003e \u0026,
// U+2028/9 escaped, control characters as \b \f \n \r \t or \u00xx, invalid
// UTF-8 as U+FFFD, floats in the shortest form that reads back exactly
// (exponent form below 1e-6 and from 1e21). Indented: two spaces per level,
// one space after each colon, no line end after the closing brace.
//
// Reading: keys matched exactly or else without regard to letter case,
// unknown keys ignored, null or missing leaves a field empty, strict types
// (32-bit integers, no fraction), a body of only null reads as an empty
// record; invalid UTF-8 bytes and escapes of lone surrogates ("\udc00", a
// "\ud800" without its low half) read as U+FFFD; arrays and objects nested
// deeper than kMaxDepth fail with "json: exceeded max depth"; anything else
// fails with an Error naming the cause.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "records/records.h"

namespace zrn::json {

std::string write(const InvoiceRequest& v, Style style = Style::Indented);
std::string write(const InvoiceRequestWithOptions& v, Style style = Style::Indented);
std::string write(const InvoiceResponse& v, Style style = Style::Indented);
std::string write(const ErrorResponse& v, Style style = Style::Indented);
std::string write(const POSStatusResponse& v, Style style = Style::Indented);
std::string write(const InvoiceDetailsResponse& v, Style style = Style::Indented);

// As write, but fails with "json: unsupported value: NaN" (or +Inf, -Inf)
// when a float has no JSON form; write puts null in its place.
[[nodiscard]] Result<std::string> encode(const InvoiceRequest& v, Style style = Style::Indented);
[[nodiscard]] Result<std::string> encode(const InvoiceRequestWithOptions& v,
                                         Style style = Style::Indented);

[[nodiscard]] Result<InvoiceResponse> readInvoiceResponse(std::string_view body);
[[nodiscard]] Result<ErrorResponse> readErrorResponse(std::string_view body);
[[nodiscard]] Result<POSStatusResponse> readPOSStatusResponse(std::string_view body);
[[nodiscard]] Result<InvoiceDetailsResponse> readInvoiceDetailsResponse(std::string_view body);
[[nodiscard]] Result<InvoiceRequest> readInvoiceRequest(std::string_view body);

// Decodes `body` over `into`: keys present replace values, absent keys keep
// them, null keeps a text or number and empties a list; a list present takes
// the body's length, each element decoded over the existing element at its
// place (so the first over the first), elements beyond the old length
// starting empty. On a type error the values decoded before and after the
// faulty one remain and the error is returned; a body that is not JSON
// leaves `into` untouched.
[[nodiscard]] Result<void> readInvoiceRequestOver(std::string_view body, InvoiceRequest& into);

// Nesting that any reader of terminal answers refuses: the decoded value
// tree is walked recursively, and a thread's stack (1 MB on Windows) must
// hold the deepest walk.
inline constexpr int kMaxDepth = 1000;

// Whether `body` nests arrays and objects deeper than kMaxDepth. Scans
// without parsing, so it is safe on any input.
bool nestedTooDeep(std::string_view body);

// `body` as every reader of terminal answers hands it to the JSON parser:
// bytes that are not valid UTF-8 replaced by U+FFFD, and "\u" escapes of
// lone surrogates by "\ufffd"; valid pairs and escaped backslashes kept.
std::string readableText(std::string_view body);

}  // namespace zrn::json
