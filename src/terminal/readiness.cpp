/*
 * Asks the terminal for its status, unlocks the security element when the answer demands the PIN,
 * and turns what comes back into an identifier or an error. Control runs straight through: a first
 * GET, needsPIN on its body, unlockPIN, then the same GET again, with no loop, so a terminal that
 * keeps demanding the PIN ends in an error. The unlock carries state from call to call in
 * agent.lastPINFailure, which it reads and writes while holding agent.pinMutex.
 */
#include "terminal/readiness.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "core/timefmt.h"
#include "platform/http.h"
#include "terminal/endpoint.h"
#include "terminal/json.h"
#include "terminal/request.h"

namespace zrn {
namespace {

// With code "" and serial "ABC" this gives "ABC"; with both empty it gives "", which the callers
// still return as success.
std::string terminalIdentifier(const POSStatusResponse& s) {
  return s.BusinessUnitCode.empty() ? s.POSSerialNumber : s.BusinessUnitCode;
}

// An answer other than a readable status: its status, or an unreadable
// answer when the status was 200.
Error notReady(int status, std::string message) {
  // No status is passed on here, so a 200 is not reported as an HTTP failure.
  if (status == 200) return Error(std::move(message), ErrorKind::Unreadable);
  return Error(std::move(message), ErrorKind::HttpStatus, status);
}

bool needsPIN(const std::string& body) {
  // The HTTP status plays no part: a demand counts under any status, even 200. A body that does
  // not read as an error answer demands nothing, and the text search is case-sensitive.
  auto e = json::readErrorResponse(body);
  return e && (e->StatusCode == 1500 || e->Message.find("PIN code is required") != std::string::npos);
}

}  // namespace

Result<std::string> checkPOSStatus(Agent& agent) {
  const std::shared_ptr<const Config> config = agent.currentConfig();
  if (config->DryRun) return std::string("DRYRUN");

  platform::HttpRequest request;
  request.method = "GET";
  request.url = cutBaseAddress(config->Endpoint) + "/api/status";
  request.headers = {{"Authorization", "Bearer " + config->BearerToken}};
  // Checked once before the first send; the repeat after the unlock reuses the same unchanged
  // request.
  if (auto ok = checkTerminalRequest(*agent.logger, request); !ok) {
    return fail(ok.error().wrap("failed to create status request"));
  }

  auto first = agent.client->send(request, agent.ctx());
  if (!first) return fail(first.error().wrap("status request failed"));
  // Bodies that broke off are judged as far as they were read, unreported.
  if (first->status == 200) {
    // A 200 whose body is no status falls through to the PIN check below instead of failing here.
    if (auto s = json::readPOSStatusResponse(first->body)) {
      const std::string id = terminalIdentifier(*s);
      agent.logger->logf("POS terminal ready: {} ({})", id, s->Name);
      return id;
    }
  }

  if (!needsPIN(first->body)) {
    noteTokenRefusal(agent, first->status, first->body);
    return fail(notReady(first->status,
                         fmt::format("POS terminal not ready (HTTP {}): {}", first->status, first->body)));
  }
  agent.logger->log("POS terminal requires PIN unlock");
  // Success does not prove that a PIN was sent: with none configured unlockPIN also succeeds, and
  // the repeat then meets the same demand.
  if (auto unlocked = unlockPIN(agent); !unlocked) {
    return fail(unlocked.error().wrap("PIN unlock failed"));
  }
  auto second = agent.client->send(request, agent.ctx());
  if (!second) return fail(second.error().wrap("status retry failed"));
  if (second->status == 200) {
    if (auto s = json::readPOSStatusResponse(second->body)) {
      const std::string id = terminalIdentifier(*s);
      agent.logger->logf("POS terminal ready after PIN unlock: {}", id);
      return id;
    }
  }
  // A second demand for the PIN ends here too, because needsPIN is not asked again.
  return fail(notReady(second->status,
                       fmt::format("status check failed after PIN unlock (HTTP {})", second->status)));
}

Result<void> unlockPIN(Agent& agent) {
  const std::shared_ptr<const Config> config = agent.currentConfig();
  // Returns before the lock, so an agent without a PIN neither waits for a running unlock nor is
  // stopped by a recorded failure.
  if (config->PINCode.empty()) return {};

  std::lock_guard lock(agent.pinMutex);
  // Read after the lock is taken, so time spent waiting for another unlock cannot make the day
  // comparison stale. The same value is stored below if the terminal refuses.
  const auto now = std::chrono::system_clock::now();
  if (agent.lastPINFailure && sameLocalDay(*agent.lastPINFailure, now)) {
    agent.logger->logf(
        "PIN unlock failed earlier today at {} - not retrying until tomorrow to avoid lockout",
        clockTime(platform::toLocalTime(*agent.lastPINFailure)));
    return fail("PIN unlock failed earlier today, retry tomorrow");
  }

  agent.logger->log("Unlocking security element with PIN...");
  platform::HttpRequest request;
  request.method = "POST";
  request.url = cutBaseAddress(config->Endpoint) + "/api/pin";
  request.headers = {{"Authorization", "Bearer " + config->BearerToken},
                     {"Content-Type", "text/plain"}};
  request.body = config->PINCode;
  if (auto ok = checkTerminalRequest(*agent.logger, request); !ok) {
    return fail(ok.error().wrap("failed to create PIN request"));
  }

  // No unlock starts once the stop is requested; one under way is waited
  // for, like a submission, until the stop's grace runs out.
  if (agent.ctx().stop_requested()) return fail(Error::cancelled().wrap("PIN request failed"));
  auto answer = agent.client->send(request, agent.exchangeCtx());
  if (!answer) return fail(answer.error().wrap("PIN request failed"));

  if (answer->status != 200) {
    // Set before the answer is examined, so both error returns below leave the block in place.
    agent.lastPINFailure = now;
    noteTokenRefusal(agent, answer->status, answer->body);
    // An empty message would say nothing, so such an answer is reported by its raw body, as is one
    // that cannot be read.
    if (auto e = json::readErrorResponse(answer->body); e && !e->Message.empty()) {
      agent.logger->logf("PIN ERROR (HTTP {}, Code {}): {} - Will not retry until tomorrow",
                         answer->status, e->StatusCode, e->Message);
      return fail(Error(fmt::format("PIN unlock failed (HTTP {}): {}", answer->status, e->Message),
                        ErrorKind::HttpStatus, answer->status));
    }
    agent.logger->logf("PIN ERROR (HTTP {}): {} - Will not retry until tomorrow", answer->status,
                       answer->body);
    return fail(Error(fmt::format("PIN unlock failed (HTTP {}): {}", answer->status, answer->body),
                      ErrorKind::HttpStatus, answer->status));
  }

  agent.logger->log("Security element unlocked successfully");
  agent.lastPINFailure.reset();
  return {};
}

void noteTokenRefusal(Agent& agent, int status, const std::string& body) {
  // A 401 that names the PIN is the security element's, not the token's.
  if (status != 401 || needsPIN(body)) return;
  agent.logger->logf(
      "WARNING: The terminal refused the bearer token (HTTP 401): check [API] BearerToken in {}",
      agent.configPath);
}

}  // namespace zrn
