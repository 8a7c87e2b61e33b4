// Terminal readiness check and unlock of the security element with the PIN.
//
// checkPOSStatus asks the terminal for its status (GET <cut base>/api/status)
// and returns the terminal identifier: businessUnitCode, else
// posSerialNumber (possibly empty), or "DRYRUN" in dry-run mode without a
// request. When the terminal demands the PIN (statusCode 1500, or a message
// holding "PIN code is required") it runs unlockPIN and asks exactly once
// more. Errors:
//   failed to create status request: <cause>
//   status request failed: <client's description>
//   PIN unlock failed: <unlockPIN's error>
//   status retry failed: <client's description>
//   status check failed after PIN unlock (HTTP <status>)
//   POS terminal not ready (HTTP <status>): <raw body>
// The last two are of kind HttpStatus (Unreadable for a status 200 whose
// body is no status answer); the others keep their cause's kind, so a stop
// reads as Cancelled.
//
// unlockPIN posts the configured PINCode as the whole body to
// <cut base>/api/pin. With no PIN configured it succeeds at once without a
// request. Once the terminal has refused a PIN (any status but 200), every
// later unlock on the same local calendar day fails at once with "PIN unlock
// failed earlier today, retry tomorrow", so that repeated wrong PINs cannot
// lock the security element; a success clears that record, and a failure to
// reach the terminal leaves it as it was. Errors:
//   PIN unlock failed earlier today, retry tomorrow
//   failed to create PIN request: <cause>
//   PIN request failed: <client's description>
//   PIN unlock failed (HTTP <status>): <terminal's message, else raw body>
// The last is of kind HttpStatus.
//
// Both requests carry the Authorization header and never RequestId, go
// through the Agent's HTTP client and are cancelled by its stop token. The
// PIN never appears in a log line or an error text.
//
// Thread-safe. unlockPIN holds Agent::pinMutex for its whole run, the request
// included, so unlocks never overlap; Agent::lastPINFailure is touched only
// under it. Each call reads one configuration snapshot taken at its start.
#pragma once

#include <string>

#include "base/error.h"
#include "core/agent.h"

namespace zrn {

[[nodiscard]] Result<std::string> checkPOSStatus(Agent& agent);

// When the answer `status`/`body` is a 401 that does not ask for the PIN,
// logs that the terminal refused the bearer token and where to set it;
// otherwise nothing. For every exchange of the agent's run whose answer can
// be a refusal of the token.
void noteTokenRefusal(Agent& agent, int status, const std::string& body);

[[nodiscard]] Result<void> unlockPIN(Agent& agent);

}  // namespace zrn
