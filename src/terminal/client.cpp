/*
 * Carries the agent's exchanges with the POS terminal, from the readiness check and PIN unlock to
 * submissions, invoice lookups and the console's GETs. Requests are formed and checked by
 * `build()` and go out through one HTTP client; errors come back with a kind that tells callers
 * whether the terminal was not reached, said no or gave an unreadable answer. `status()` may run
 * `unlockPin()` and then ask again, and a refused PIN is recorded under a mutex to block further
 * unlocks that day. `needsPIN()` is the shared judge of a locked terminal, for the client as well
 * as for the hints shown to people.
 */
#include "terminal/client.h"

#include <utility>

#include <fmt/format.h>

#include "core/timefmt.h"
#include "terminal/endpoint.h"
#include "terminal/json.h"
#include "terminal/request.h"

namespace zrn {
namespace {

std::string terminalIdentifier(const POSStatusResponse& s) {
  return s.BusinessUnitCode.empty() ? s.POSSerialNumber : s.BusinessUnitCode;
}

// An answer other than a readable status: its status, or an unreadable
// answer when the status was 200.
Error notReady(int status, std::string message) {
  // A 200 is not reported as kind HttpStatus, because there the status was fine and only the body
  // was not.
  if (status == 200) return Error(std::move(message), ErrorKind::Unreadable);
  return Error(std::move(message), ErrorKind::HttpStatus, status);
}

// Either sign is enough, the code or the text, and the text must match in case. A body that does
// not parse as an error answer counts as "no PIN needed". The HTTP status is not looked at, so
// callers that care about it test it themselves.
bool needsPIN(const std::string& body) {
  auto e = json::readErrorResponse(body);
  return e &&
         (e->StatusCode == 1500 || e->Message.find("PIN code is required") != std::string::npos);
}

}  // namespace

// `noteUnreachable()` also uses this as its test of the error's kind, so a kind added here also
// brings the warning in the log.
std::optional<std::string> reachHint(const Error& error) {
  if (error.kind() != ErrorKind::Refused && error.kind() != ErrorKind::Unreachable) {
    return std::nullopt;
  }
  return std::string(
      "Is the terminal switched on and connected, and is [API] Endpoint in config.ini right?");
}

std::optional<std::string> tokenHint(int status, const std::string& body) {
  if (status != 401 || needsPIN(body)) return std::nullopt;
  return std::string("The terminal refused the token: check [API] BearerToken in config.ini");
}

std::optional<std::string> pinHint(int status, const std::string& body, bool pinConfigured) {
  // For example, a 401 with code 1500 gets this hint and not the token's, while a 500 with code
  // 1500 gets neither.
  if (status < 400 || status > 499 || !needsPIN(body)) return std::nullopt;
  if (!pinConfigured) {
    return std::string(
        "The terminal is locked and asks for its PIN: set [API] PINCode in config.ini to the "
        "terminal's PIN (the agent then unlocks the terminal before the next sale), or enter the "
        "PIN on the terminal");
  }
  return std::string(
      "The terminal is locked and asks for its PIN: the agent unlocks it with [API] PINCode "
      "from config.ini before the next sale; if the agent log says the terminal refused the PIN, "
      "correct [API] PINCode");
}

void TerminalClient::notePinRefusal(int status) {
  // Only a 4xx is taken as a verdict on the PIN. A 503, for example, still gets the error line
  // from `unlockPin()`, but no advice to correct the PIN.
  if (status < 400 || status > 499) return;
  logger_->logf(
      "WARNING: The terminal refused the PIN: correct [API] PINCode in {} - the agent tries "
      "again as soon as the corrected file is saved",
      config_.path());
}

void TerminalClient::noteUnreachable(const Error& error) {
  // The order matters: a failure of another kind stops at the first test and so does not use up
  // the one warning. `exchange` reads and sets the flag in one step, so when several threads fail
  // together just one of them logs.
  if (!reachHint(error) || unreachableNoted_.exchange(true)) return;
  logger_->logf(
      "WARNING: The terminal at {} could not be reached: is it switched on and connected, and is "
      "[API] Endpoint in {} right?",
      config_.current()->Endpoint, config_.path());
}

TerminalClient::TerminalClient(std::unique_ptr<platform::HttpClient> http,
                               std::shared_ptr<Logger> logger, const ConfigStore& config,
                               std::stop_token stop, std::stop_token abandon)
    : http_(std::move(http)),
      logger_(std::move(logger)),
      config_(config),
      stop_(std::move(stop)),
      abandon_(std::move(abandon)) {}

Result<platform::HttpRequest> TerminalClient::build(const Config& config, std::string method,
                                                    std::string url, WithRequestId requestId,
                                                    std::string_view contentType,
                                                    std::string body) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + config.BearerToken}};
  if (!contentType.empty()) request.headers.emplace_back("Content-Type", std::string(contentType));
  if (requestId == WithRequestId::WhenSet && !config.RequestID.empty()) {
    request.headers.emplace_back("RequestId", config.RequestID);
  }
  request.body = std::move(body);
  // Checked last, once the URL, headers and body are all in place. The bare error goes back so
  // that callers can put their own prefix before it.
  if (auto ok = checkTerminalRequest(*logger_, request); !ok) return fail(ok.error());
  return request;
}

Result<std::string> TerminalClient::status() {
  // Holding the pointer keeps this snapshot alive through both status requests even if a reload
  // publishes another. `unlockPin()` takes its own, so it may already see a newer PIN.
  const std::shared_ptr<const Config> config = config_.current();
  // Returns before anything is built, so a dry run does not depend on the endpoint or the token.
  if (config->DryRun) return std::string("DRYRUN");

  auto request =
      build(*config, "GET", cutBaseAddress(config->Endpoint) + "/api/status", WithRequestId::No);
  if (!request) return fail(request.error().wrap("failed to create status request"));

  auto first = http_->send(*request, stop_);
  if (!first) {
    noteUnreachable(first.error());
    return fail(first.error().wrap("status request failed"));
  }
  // Any answer, even an error status, shows that the terminal can be reached, so the next failure
  // to reach it is logged again.
  unreachableNoted_ = false;
  // Bodies that broke off are judged as far as they were read, unreported.
  if (first->status == 200) {
    // A 200 whose body does not read as a status falls through to the PIN test below, and if that
    // does not apply either, ends as Unreadable.
    if (auto s = json::readPOSStatusResponse(first->body)) {
      const std::string id = terminalIdentifier(*s);
      logger_->logf("POS terminal ready: {} ({})", id, s->Name);
      return id;
    }
  }

  if (!needsPIN(first->body)) {
    noteTokenRefusal(first->status, first->body);
    return fail(notReady(first->status, fmt::format("POS terminal not ready (HTTP {}): {}",
                                                    first->status, first->body)));
  }
  logger_->log("POS terminal requires PIN unlock");
  // With no PIN configured this succeeds without doing anything. The terminal is then asked again
  // all the same, and if it is still locked, the call ends in the error after the retry.
  if (auto unlocked = unlockPin(); !unlocked) {
    return fail(unlocked.error().wrap("PIN unlock failed"));
  }
  // Sends the same request once more. `needsPIN()` is not consulted again, which limits a call to
  // one unlock and two status requests.
  auto second = http_->send(*request, stop_);
  if (!second) return fail(second.error().wrap("status retry failed"));
  if (second->status == 200) {
    if (auto s = json::readPOSStatusResponse(second->body)) {
      const std::string id = terminalIdentifier(*s);
      logger_->logf("POS terminal ready after PIN unlock: {}", id);
      return id;
    }
  }
  return fail(notReady(second->status, fmt::format("status check failed after PIN unlock (HTTP {})",
                                                   second->status)));
}

Result<void> TerminalClient::unlockPin() {
  const std::shared_ptr<const Config> config = config_.current();
  // Tested before the record of a refusal, so clearing the PIN in the configuration makes this
  // succeed even on a day when one was refused.
  if (config->PINCode.empty()) return {};

  // A second caller waits here until the first has its answer. If that was a refusal, the second
  // finds the record below and returns without sending the PIN.
  MutexLock lock(pinMutex_);
  // Read after the lock is taken, so time spent waiting cannot leave it on the wrong day. A
  // refusal is recorded with this time, the start of the attempt.
  const auto now = std::chrono::system_clock::now();
  // The calendar day counts, not 24 hours: after a refusal at 23:50 an unlock at 00:10 goes ahead,
  // while one refused at 00:10 blocks the day until midnight.
  if (lastPinFailure_ && sameLocalDay(*lastPinFailure_, now)) {
    logger_->warnf(
        "PIN unlock failed earlier today at {} - not retrying until tomorrow to avoid lockout",
        clockTime(platform::toLocalTime(*lastPinFailure_)));
    return fail("PIN unlock failed earlier today, retry tomorrow");
  }

  logger_->log("Unlocking security element with PIN...");
  auto request = build(*config, "POST", cutBaseAddress(config->Endpoint) + "/api/pin",
                       WithRequestId::No, "text/plain", config->PINCode);
  if (!request) return fail(request.error().wrap("failed to create PIN request"));

  // No unlock starts once the stop is requested; one under way is waited
  // for, like a submission, until the stop's grace runs out.
  if (stop_.stop_requested()) return fail(Error::cancelled().wrap("PIN request failed"));
  auto answer = http_->send(*request, abandon_);
  if (!answer) return fail(answer.error().wrap("PIN request failed"));

  if (answer->status != 200) {
    lastPinFailure_ = now;
    // A 401 that does not name the PIN may concern the token instead, so in that case the log gets
    // this warning as well as the one about the PIN.
    noteTokenRefusal(answer->status, answer->body);
    // The terminal's own message is preferred; an answer that does not parse, or has an empty
    // message, is reported with its raw body below.
    if (auto e = json::readErrorResponse(answer->body); e && !e->Message.empty()) {
      logger_->errorf("PIN ERROR (HTTP {}, Code {}): {} - Will not retry until tomorrow",
                      answer->status, e->StatusCode, e->Message);
      notePinRefusal(answer->status);
      return fail(Error(fmt::format("PIN unlock failed (HTTP {}): {}", answer->status, e->Message),
                        ErrorKind::HttpStatus, answer->status));
    }
    logger_->errorf("PIN ERROR (HTTP {}): {} - Will not retry until tomorrow", answer->status,
                    answer->body);
    notePinRefusal(answer->status);
    return fail(Error(fmt::format("PIN unlock failed (HTTP {}): {}", answer->status, answer->body),
                      ErrorKind::HttpStatus, answer->status));
  }

  logger_->log("Security element unlocked successfully");
  // A record from today would have ended the call above, so what is cleared here stems from
  // another day.
  lastPinFailure_.reset();
  return {};
}

std::optional<std::chrono::system_clock::time_point> TerminalClient::pinFailure() {
  // Can block for as long as a PIN request takes, because `unlockPin()` keeps this mutex while it
  // waits for the answer.
  MutexLock lock(pinMutex_);
  return lastPinFailure_;
}

void TerminalClient::setPinFailure(std::optional<std::chrono::system_clock::time_point> at) {
  // Waits for an unlock under way, so the new value is stored after that unlock's result and is
  // not overwritten by it.
  MutexLock lock(pinMutex_);
  lastPinFailure_ = at;
}

Result<platform::HttpResponse> TerminalClient::submit(const Config& config, std::string body) {
  auto request = build(config, "POST", config.Endpoint, WithRequestId::WhenSet, "application/json",
                       std::move(body));
  if (!request) {
    // The kind is replaced so that the caller can tell a request that was never sent from one that
    // may have reached the terminal.
    return fail(request.error().wrap("failed to create request").as(ErrorKind::InvalidRequest));
  }
  // Not cancelled by the stop: a submission on its way may be signed, and its
  // answer is waited for until the stop's grace runs out.
  auto answer = http_->send(*request, abandon_);
  if (!answer) return fail(answer.error().wrap("request failed"));
  // Neither the status nor a broken-off body is judged here, since even such an answer can belong
  // to a signed invoice; the caller has to look at both.
  return answer;
}

Result<InvoiceDetailsResponse> TerminalClient::invoice(const Config& config,
                                                       const std::string& number) {
  const std::string url =
      fmt::format("{}/api/invoices/{}", trimmedBaseAddress(config.Endpoint), number);
  logger_->logf("Fetching invoice details for refund: {}", number);
  auto request = build(config, "GET", url, WithRequestId::WhenSet);
  if (!request) return fail(request.error().wrap("failed to create request"));

  // No stop token: a service stop must not cut a lookup short, since the
  // parse would then send the refund with a made-up reference time.
  auto response = http_->send(*request);
  if (!response) return fail(response.error().wrap("failed to fetch invoice"));
  // Comes before the status and the parse, so that a partial body is neither quoted as the
  // terminal's answer nor read as an invoice.
  if (response->readError) return fail(response->readError->wrap("failed to read response"));

  if (response->status != 200) {
    return fail(fmt::format("API returned HTTP {}: {}", response->status, response->body));
  }
  auto details = json::readInvoiceDetailsResponse(response->body);
  if (!details) return fail(details.error().wrap("failed to parse response"));
  logger_->logf("Successfully fetched invoice {}, sdcDateTime: {}",
                details->InvoiceResponse.InvoiceNumber, details->InvoiceResponse.SDCDateTime);
  return details;
}

Result<std::optional<std::string>> TerminalClient::journalEntry(const Config& config,
                                                                const std::string& number) {
  const std::string url =
      fmt::format("{}/api/invoices/{}", trimmedBaseAddress(config.Endpoint), number);
  auto request = build(config, "GET", url, WithRequestId::WhenSet);
  if (!request) return fail(request.error().wrap("failed to create request"));
  auto response = http_->send(*request, stop_);
  if (!response) return fail(response.error());
  // Tested ahead of the 404, so a 404 whose body broke off counts as unreadable and not as "no
  // such invoice".
  if (response->readError) return fail(response->readError->as(ErrorKind::Unreadable));
  // A success that holds nothing: callers must test the result first and the optional inside it
  // second.
  if (response->status == 404) return std::optional<std::string>();
  if (response->status != 200) {
    std::string text = fmt::format("journal entry {}: HTTP {}", number, response->status);
    // Returns before the token check: a locked terminal is no sign of a wrong token.
    if (needsPIN(response->body)) return fail(Error(std::move(text), ErrorKind::PinRequired));
    noteTokenRefusal(response->status, response->body);
    return fail(Error(std::move(text), ErrorKind::HttpStatus, response->status));
  }
  return std::optional<std::string>(std::move(response->body));
}

Result<platform::HttpRequest> TerminalClient::get(const Config& config, std::string_view path) {
  return build(config, "GET", getUrl(config, path), WithRequestId::No);
}

std::string TerminalClient::getUrl(const Config& config, std::string_view path) {
  return trimmedBaseAddress(config.Endpoint) + std::string(path);
}

// Hands the answer back as it is. A refused token is not logged here, so a caller that wants that
// warning passes the answer to `noteTokenRefusal()`.
Result<platform::HttpResponse> TerminalClient::send(const platform::HttpRequest& request) {
  return http_->send(request);
}

void TerminalClient::noteTokenRefusal(int status, const std::string& body) {
  // A 401 that names the PIN is the security element's, not the token's.
  if (status != 401 || needsPIN(body)) return;
  // Logged on every such answer; unlike `noteUnreachable()` there is no flag that limits it to
  // once.
  logger_->logf(
      "WARNING: The terminal refused the bearer token (HTTP 401): check [API] BearerToken in {}",
      config_.path());
}

}  // namespace zrn
