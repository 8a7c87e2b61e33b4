#include "terminal/submit.h"

#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"
#include "core/timefmt.h"
#include "terminal/client.h"
#include "terminal/json.h"

namespace zrn {
namespace {

// Byte offsets of the code points of `s`; a byte that starts no valid
// sequence counts as one character of its own.
std::vector<size_t> characterStarts(std::string_view s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    i += utf8::decode(s.substr(i)).size;
  }
  return starts;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// The command is printed and written to the log file; the log's echo on
// the console would show it a second time.
Result<InvoiceResponse> dryRun(Logger& logger, const ConsoleOutput& console, const Config& config,
                               const InvoiceRequest& request, const std::string& body) {
  const std::string command = generateCurlCommand(config, body);
  logger.logToFile(fmt::format("DRY RUN - Would execute:\n{}", command));
  console.print(fmt::format("\n=== DRY RUN MODE ===\n{}\n===================\n\n", command));
  InvoiceResponse response = dryRunResponse(platform::localNow());
  // The amount that would have been signed, so that a dry run shows it.
  double total = 0;
  for (const auto& item : request.InvoiceRequest.Items) total += item.TotalAmount;
  response.TotalAmount = std::round(total * 100) / 100;
  return response;
}

// A refused submission asks for the PIN when the terminal's own words (its
// message, model state, messages or raw body, whichever the text quotes)
// hold "[1500]" or "PIN code is required". The text is tested here, once,
// where the answer is read; callers read the kind.
Error refusalError(int status, std::string text) {
  const bool pin = text.find("[1500]") != std::string::npos ||
                   text.find("PIN code is required") != std::string::npos;
  return Error(std::move(text), pin ? ErrorKind::PinRequired : ErrorKind::HttpStatus, status);
}

// The answer to a refused submission (any status outside 200..299).
Error refusal(TerminalClient& terminal, Logger& logger, const ConsoleOutput& console, int status,
              const std::string& body) {
  terminal.noteTokenRefusal(status, body);
  if (auto e = json::readErrorResponse(body); e && !e->Message.empty()) {
    logger.errorf("API ERROR (HTTP {}, Code {}): {}", status, e->StatusCode, e->Message);
    console.print(fmt::format("\n\u274C API ERROR (HTTP {}): {}\n", status, e->Message));
    for (const auto& entry : e->ModelState) {
      const std::string errors = formatList(entry.Errors);
      logger.errorf("  Property '{}': {}", entry.Property, errors);
      console.print(fmt::format("   - Property '{}': {}\n", entry.Property, errors));
    }
    if (!e->ModelState.empty()) {
      return refusalError(status, fmt::format("API error (HTTP {}): {} - {}", status, e->Message,
                                              formatModelState(e->ModelState)));
    }
    return refusalError(status, fmt::format("API error (HTTP {}): {}", status, e->Message));
  }
  if (auto r = json::readInvoiceResponse(body); r && !r->Messages.empty()) {
    logger.errorf("API ERROR (HTTP {}): {}", status, r->Messages);
    return refusalError(status, fmt::format("API error (HTTP {}): {}", status, r->Messages));
  }
  logger.errorf("API ERROR (HTTP {}): Could not parse error response", status);
  logger.errorf("Response body: {}", body);
  return refusalError(status, fmt::format("API error (HTTP {}): {}", status, body));
}

}  // namespace

Result<Acceptance> submitInvoice(TerminalClient& terminal, Logger& logger,
                                 const ConsoleOutput& console, const Config& config,
                                 const InvoiceRequest& request) {
  Result<std::string> body;
  if (config.SaveReceiptImage) {
    InvoiceRequestWithOptions withOptions;
    withOptions.InvoiceRequest = request.InvoiceRequest;
    withOptions.RenderReceiptImage = true;
    withOptions.ReceiptImageFormat = config.ReceiptImageFormat;
    withOptions.ReceiptLayout = "Slip";
    body = json::encode(withOptions);
  } else {
    body = json::encode(request);
  }
  if (!body) return fail(body.error().wrap("failed to marshal invoice").as(ErrorKind::Unencodable));

  if (config.DryRun) {
    auto made = dryRun(logger, console, config, request, *body);
    if (!made) return fail(made.error());
    return Acceptance{{}, std::move(*made)};
  }

  if (config.LogLevel == "DEBUG") logger.debugf("Sending request: {}", *body);

  auto answer = terminal.submit(config, std::move(*body));
  if (!answer) return fail(answer.error());
  // A body that broke off is not reported: what was read is judged below,
  // so a complete answer behind a wrong Content-Length still counts.

  if (answer->status >= 200 && answer->status <= 299) {
    return Acceptance{std::move(answer->body), std::nullopt};
  }
  Error refused = refusal(terminal, logger, console, answer->status, answer->body);
  // A refund that names no refunded invoice is refused for want of a
  // setting, not of anything in the sale: the reason says which.
  const InvoiceData& invoice = request.InvoiceRequest;
  if (invoice.TransactionType == "Refund" && invoice.ReferentDocumentNumber.empty() &&
      answer->status >= 400 && answer->status <= 499) {
    refused = Error(refused.message() + " - " + kRefundWithoutPrefixNote, refused.kind(),
                    refused.httpStatus());
  }
  return fail(std::move(refused));
}

std::string createdLine(const std::string& invoiceNumber) {
  return "Invoice created successfully: " + invoiceNumber;
}

Result<InvoiceResponse> readAcceptance(Logger& logger, Acceptance acceptance, bool logCreated) {
  if (acceptance.read) return std::move(*acceptance.read);
  auto response = json::readInvoiceResponse(acceptance.body);
  if (!response) {
    logger.errorf("ERROR: Failed to parse success response: {}", response.error().message());
    logger.errorf("Response body: {}", acceptance.body);
    return fail(response.error().wrap("failed to parse response").as(ErrorKind::Unreadable));
  }
  if (logCreated) logger.log(createdLine(response->InvoiceNumber));
  return response;
}

Result<InvoiceResponse> sendToAPI(TerminalClient& terminal, Logger& logger,
                                  const ConsoleOutput& console, const Config& config,
                                  const InvoiceRequest& request) {
  auto accepted = submitInvoice(terminal, logger, console, config, request);
  if (!accepted) return fail(accepted.error());
  return readAcceptance(logger, std::move(*accepted));
}

std::string generateCurlCommand(const Config& config, const std::string& body) {
  std::string out = "curl -X POST \\\n";
  out += fmt::format("  '{}' \\\n", config.Endpoint);
  out += fmt::format("  -H 'Authorization: Bearer {}' \\\n", maskToken(config.BearerToken));
  out += "  -H 'Content-Type: application/json' \\\n";
  if (!config.RequestID.empty()) out += fmt::format("  -H 'RequestId: {}' \\\n", config.RequestID);
  out += fmt::format("  -d '{}'", replaceAll(body, "'", "'\\''"));
  return out;
}

std::string maskToken(std::string_view token) {
  if (token.empty()) return "";
  const std::vector<size_t> starts = characterStarts(token);
  if (starts.size() <= 14) return "****";
  return std::string(token.substr(0, starts[10])) + "..." +
         std::string(token.substr(starts[starts.size() - 4]));
}

InvoiceResponse dryRunResponse(const platform::LocalTime& now) {
  InvoiceResponse r;
  r.InvoiceNumber = "DRYRUN-" + compactDateTime(now);
  r.InvoiceCounter = "999/999\u041F\u041F";
  r.TotalAmount = 0;
  r.Messages = "DRY RUN - No actual API call made";
  r.MRC = "00-0000-DRYRUN";
  r.Journal = "=== DRY RUN MODE ===\nNo actual receipt generated\n";
  return r;
}

bool isDryRunAnswer(const InvoiceResponse& answer) {
  return answer.MRC == "00-0000-DRYRUN" && answer.InvoiceNumber.starts_with("DRYRUN-");
}

bool isRefundAnswer(const InvoiceResponse& answer) {
  constexpr std::string_view kRefundLetter = "\u0420";
  const std::string& marked = answer.InvoiceCounterExtension.empty()
                                  ? answer.InvoiceCounter
                                  : answer.InvoiceCounterExtension;
  return marked.ends_with(kRefundLetter);
}

std::string formatList(const List<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

std::string formatModelState(const List<ModelStateEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ' ';
    out += "{" + entries[i].Property + " " + formatList(entries[i].Errors) + "}";
  }
  return out + "]";
}

}  // namespace zrn
