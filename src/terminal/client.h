// TerminalClient: the one way requests reach the POS terminal.
//
// It owns the HTTP client and builds every request to the terminal, so the
// header rules live here alone:
//   Authorization: "Bearer " + [API] BearerToken, on every request (an empty
//                  token gives "Bearer ");
//   RequestId:     [API] RequestID, only on a submission and an invoice
//                  lookup, and only when it is set;
//   Content-Type:  "application/json" on a submission, "text/plain" on the
//                  PIN; nothing on a GET.
// and so do both base-address rules (terminal/endpoint.h): the readiness
// check and the PIN unlock go to cutBaseAddress(Endpoint), the invoice
// lookup and the console's GETs to trimmedBaseAddress(Endpoint), a
// submission to the Endpoint itself. Every request passes
// checkTerminalRequest before it is sent; a refused one is never sent.
//
// Each call reads the configuration it is given and nothing else, except
// status() and unlockPin(), which take the snapshot in force at their start
// from the published configuration, as every readiness check and unlock has
// its own.
//
// Cancellation: the readiness check's requests end with `stop`; an exchange
// that may sign an invoice (a submission, a PIN unlock) is not cut by the
// stop but only by `abandon`, and a PIN unlock does not start once the stop
// is requested. The invoice lookup and get() are tied to neither: they end
// with the answer or the client's time limit.
//
// Thread-safe. unlockPin() holds the PIN lock for its whole run, the
// request included, so unlocks never overlap; the record of the last
// refused PIN is touched only under that lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/log.h"
#include "platform/http.h"
#include "records/records.h"

namespace zrn {

// What a person can check when the terminal could not be reached (the
// connection refused, no route, an unknown host): whether it is on and
// whether [API] Endpoint is right. None for other failures.
std::optional<std::string> reachHint(const Error& error);

// What a person can check when an answer `status`/`body` refused the
// bearer token (a 401 that does not ask for the PIN): [API] BearerToken.
// None for other answers.
std::optional<std::string> tokenHint(int status, const std::string& body);

// What a person can do when an answer `status`/`body` says the terminal is
// locked and asks for its PIN: set [API] PINCode (`pinConfigured` false),
// else let the agent unlock the terminal with it. None for other answers.
std::optional<std::string> pinHint(int status, const std::string& body, bool pinConfigured);

class TerminalClient {
 public:
  // `config` holds the published configuration, read by status() and
  // unlockPin(), and names config.ini in the warning about a refused token;
  // it outlives this object.
  TerminalClient(std::unique_ptr<platform::HttpClient> http, std::shared_ptr<Logger> logger,
                 const ConfigStore& config, std::stop_token stop, std::stop_token abandon);
  TerminalClient(const TerminalClient&) = delete;
  TerminalClient& operator=(const TerminalClient&) = delete;

  // The HTTP client's whole-request time limit (a reload sets it).
  void setTimeout(std::chrono::milliseconds timeout) { http_->setTimeout(timeout); }
  std::chrono::milliseconds timeout() const { return http_->timeout(); }

  // Asks the terminal for its status (GET <cut base>/api/status) and returns
  // the terminal identifier: businessUnitCode, else posSerialNumber (possibly
  // empty), or "DRYRUN" in dry-run mode without a request. When the terminal
  // demands the PIN (statusCode 1500, or a message holding "PIN code is
  // required") it runs unlockPin and asks exactly once more. Errors:
  //   failed to create status request: <cause>
  //   status request failed: <client's description>
  //   PIN unlock failed: <unlockPin's error>
  //   status retry failed: <client's description>
  //   status check failed after PIN unlock (HTTP <status>)
  //   POS terminal not ready (HTTP <status>): <raw body>
  // The last two are of kind HttpStatus (Unreadable for a status 200 whose
  // body is no status answer); the others keep their cause's kind, so a stop
  // reads as Cancelled.
  [[nodiscard]] Result<std::string> status();

  // Posts the configured PINCode as the whole body to <cut base>/api/pin.
  // With no PIN configured it succeeds at once without a request. Once the
  // terminal has refused a PIN (any status but 200), every later unlock on
  // the same local calendar day fails at once with "PIN unlock failed
  // earlier today, retry tomorrow", so that repeated wrong PINs cannot lock
  // the security element; a success clears that record, and a failure to
  // reach the terminal leaves it as it was. The PIN never appears in a log
  // line or an error text. Errors:
  //   PIN unlock failed earlier today, retry tomorrow
  //   failed to create PIN request: <cause>
  //   PIN request failed: <client's description>
  //   PIN unlock failed (HTTP <status>): <terminal's message, else raw body>
  // The last is of kind HttpStatus.
  [[nodiscard]] Result<void> unlockPin();

  // The time of the last refused PIN, if one is on record.
  std::optional<std::chrono::system_clock::time_point> pinFailure();
  // Replaces that record: a reload that brings a new PIN clears it, so the
  // new PIN gets one unlock.
  void setPinFailure(std::optional<std::chrono::system_clock::time_point> at);

  // Posts `body` (an encoded invoice request) to config.Endpoint and returns
  // the terminal's answer, whatever its status, with a body that broke off
  // as far as it was read. Errors:
  //   failed to create request: <cause>          InvalidRequest
  //   request failed: <client's description>     the client's kind
  [[nodiscard]] Result<platform::HttpResponse> submit(const Config& config, std::string body);

  // The invoice the terminal signed as `number` (the refund reference
  // lookup): GET <trimmed base>/api/invoices/<number>, the number inserted
  // unchanged. Logs "Fetching invoice details for refund: <number>" before
  // the request and "Successfully fetched invoice <number>, sdcDateTime:
  // <time>" on success; nothing else. Errors:
  //   failed to create request: <cause>   the request does not pass the check
  //   failed to fetch invoice: <cause>    no answer (refused, time-out, transport)
  //   failed to read response: <cause>    the body broke off
  //   failed to parse response: <cause>   status 200 with a body that does
  //                                       not read as an InvoiceDetailsResponse
  //   API returned HTTP <status>: <body>  any status but 200
  // No retry.
  [[nodiscard]] Result<InvoiceDetailsResponse> invoice(const Config& config,
                                                       const std::string& number);

  // One entry of the terminal's journal: GET <trimmed base>/api/invoices/
  // <number>, as invoice() asks, but logging nothing (the caller logs the
  // look-up as a whole). The body of a 200 answer as it came (judged with
  // terminal/journal_entry.h); empty when the terminal answers 404 (it says
  // it has no such invoice, which proves nothing by itself). Errors: the
  // client's error with its kind (nothing reached the terminal, a time-out);
  // a refusal that asks for the PIN of kind PinRequired; "journal entry
  // <number>: HTTP <status>" of kind HttpStatus (with the status) for any
  // other status but 200; an answer that broke off of kind Unreadable. Tied
  // to `stop`: a look-up never signs anything.
  [[nodiscard]] Result<std::optional<std::string>> journalEntry(const Config& config,
                                                                const std::string& number);

  // A checked request for GET getUrl(config, path) (the console's queries),
  // to be sent with send(); the error is checkTerminalRequest's. Built apart
  // from sending so that the caller can show progress in between.
  [[nodiscard]] Result<platform::HttpRequest> get(const Config& config, std::string_view path);
  // <trimmed base><path>, as get() requests it.
  static std::string getUrl(const Config& config, std::string_view path);
  [[nodiscard]] Result<platform::HttpResponse> send(const platform::HttpRequest& request);

  // When the answer `status`/`body` is a 401 that does not ask for the PIN,
  // logs that the terminal refused the bearer token and where to set it;
  // otherwise nothing. For every exchange whose answer can be a refusal of
  // the token.
  void noteTokenRefusal(int status, const std::string& body);

 private:
  // Logs, once until the terminal answers again, what a person can check
  // when it could not be reached at all (tokenHint, reachHint).
  void noteUnreachable(const Error& error);
  // Logs where the PIN is corrected after the terminal refused it (an
  // answer `status` 4xx).
  void notePinRefusal(int status);

  enum class WithRequestId { No, WhenSet };

  // The one builder of terminal requests, checked; `contentType` empty: none.
  Result<platform::HttpRequest> build(const Config& config, std::string method, std::string url,
                                      WithRequestId requestId, std::string_view contentType = {},
                                      std::string body = {});

  std::unique_ptr<platform::HttpClient> http_;
  std::shared_ptr<Logger> logger_;
  const ConfigStore& config_;
  const std::stop_token stop_;
  const std::stop_token abandon_;

  std::atomic<bool> unreachableNoted_{false};
  Mutex pinMutex_;  // one PIN unlock at a time
  std::optional<std::chrono::system_clock::time_point> lastPinFailure_ GUARDED_BY(pinMutex_);
};

}  // namespace zrn
