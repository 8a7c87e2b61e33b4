// Invoice submission to the POS terminal, and its dry run.
//
// sendToAPI posts one invoice to the configured Endpoint and returns the
// terminal's answer or an error. The retry rule reads its text ("HTTP 4"/
// "HTTP 5" for refusals, the HTTP client's time-out and connection words);
// every other decision reads its kind. The error texts, with their kinds:
//   failed to marshal invoice: <cause>              Unencodable
//   failed to create request: <cause>               InvalidRequest
//   request failed: <client's description>          the client's kind
//   failed to parse response: <reader's cause>      Unreadable (2xx that is no answer)
//   API error (HTTP <status>): <message> - [{P [E1 E2]} ...]
//   API error (HTTP <status>): <message, messages or raw body>
// An "API error" is PinRequired when the terminal's words in it hold
// "[1500]" or "PIN code is required", else HttpStatus; httpStatus() gives
// its status.
// In dry-run mode nothing is sent: the equivalent curl command is logged and
// printed and a made-up answer (dryRunResponse) is returned.
//
// submitInvoice and readAcceptance are its two halves, so that a caller
// that takes turns at the terminal can read a long answer after passing
// the turn on.
//
// Secrets: the bearer token is sent only in the request header; log lines
// and console output show at most the masked token (maskToken).
//
// Thread-safe: concurrent calls share only the logger, the console output
// and the terminal client. Each call reads only the configuration snapshot
// it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config.h"
#include "core/console_output.h"
#include "core/log.h"
#include "platform/clock.h"
#include "records/records.h"

namespace zrn {

class TerminalClient;

// Submits `request` (with the receipt-image options when `config` has
// SaveReceiptImage on) through `terminal` (TerminalClient::submit), under
// `config`. Writes its log lines to `logger`; the dry run and a refusal
// also print to `console`. Nothing is retried here.
[[nodiscard]] Result<InvoiceResponse> sendToAPI(TerminalClient& terminal, Logger& logger,
                                                const ConsoleOutput& console, const Config& config,
                                                const InvoiceRequest& request);

// A submission the terminal accepted (a status of 200..299), its answer
// not read yet; a dry run's made-up answer (or one taken from the
// terminal's journal) is read already.
struct Acceptance {
  std::string body;
  std::optional<InvoiceResponse> read;
};

// sendToAPI up to the answer: an accepted submission is returned unread,
// every other outcome as sendToAPI fails.
[[nodiscard]] Result<Acceptance> submitInvoice(TerminalClient& terminal, Logger& logger,
                                               const ConsoleOutput& console, const Config& config,
                                               const InvoiceRequest& request);

// The terminal's answer to an accepted submission; logs "Invoice created
// successfully: N" (createdLine) unless `logCreated` is false (a caller
// that logs it with the filing of the invoice). An answer that is no
// invoice answer is logged whole and fails as Unreadable ("failed to parse
// response: ...").
[[nodiscard]] Result<InvoiceResponse> readAcceptance(Logger& logger, Acceptance acceptance,
                                                     bool logCreated = true);

// "Invoice created successfully: N", the line of an invoice the terminal
// signed.
std::string createdLine(const std::string& invoiceNumber);

// The curl command line that would send `body` to config.Endpoint: one
// option a line, each line but the last ended by " \", the body quoted for a
// POSIX shell ('\'' for each single quote), the token masked. No line end
// after the closing quote.
std::string generateCurlCommand(const Config& config, const std::string& body);

// The bearer token as it may be shown: a token of more than 14 characters as
// its first 10 characters, "..." and its last 4; a shorter one as "****"
// (nothing of it shown); an empty one as the empty text. Characters are
// UTF-8 code points.
std::string maskToken(std::string_view token);

// The answer of a dry run made at local time `now`.
InvoiceResponse dryRunResponse(const platform::LocalTime& now);
// Whether `answer` is such a made-up answer (no terminal signed it): its
// MRC and its number's prefix are the dry run's.
bool isDryRunAnswer(const InvoiceResponse& answer);
// Whether the terminal signed `answer` as a refund: the transaction letter
// of its counter ("\u041F" sale, "\u0420" refund, after the invoice type's
// letter) in invoiceCounterExtension, else at the end of invoiceCounter
// ("12/40\u041F\u0420").
bool isRefundAnswer(const InvoiceResponse& answer);

// Added to a refusal of a refund that names no refunded invoice.
inline constexpr const char* kRefundWithoutPrefixNote =
    "the refund names no refunded invoice: set [Invoice] InvoiceNumberPrefix in config.ini (the "
    "terminal's invoice numbers without their counter, e.g. ABC12XYZ-ABC12XYZ-) and put the "
    "file into the inbox again";

// A list in the form of the error texts: "[E1 E2]", "[]".
std::string formatList(const List<std::string>& list);
// The modelState list in the form of the error texts: "[{P [E1 E2]} {Q []}]".
std::string formatModelState(const List<ModelStateEntry>& entries);

}  // namespace zrn
