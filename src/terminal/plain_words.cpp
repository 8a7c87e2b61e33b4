/*
 * Chooses the sentence by testing the error from the most particular cause to the most general: a
 * refused PIN, an unresolved name, a failed secure channel, and plainMeaning for the rest.
 */
#include "terminal/plain_words.h"

#include <string_view>

#include "base/error_meaning.h"
#include "platform/http.h"
#include "platform/http_wording.h"

namespace zrn {
namespace {

// TerminalClient::unlockPin's failures begin so, also as the cause of a
// readiness check that unlocked.
constexpr std::string_view kPinUnlockFailed = "PIN unlock failed";

// The text alone does not decide. A PIN request that got no connection also says "PIN unlock
// failed" once wrapped, but keeps its connection kind and is worded as such.
bool pinRefused(const Error& err) {
  const std::string& text = err.message();
  if (text.find(kPinUnlockFailed) == std::string::npos) return false;
  // A refusal of the unlock, or the note that one was refused earlier today.
  return (err.kind() == ErrorKind::HttpStatus && err.httpStatus() >= 400 &&
          err.httpStatus() <= 499) ||
         (err.kind() == ErrorKind::Other && text.find("earlier today") != std::string::npos);
}

}  // namespace

std::string terminalAddress(const Config& config) {
  auto url = platform::parseUrl(config.Endpoint);
  return url ? platform::http::hostPort(*url) : config.Endpoint;
}

std::string plainWords(const Error& err, const Config& config) {
  // Comes first because a refused PIN is an HttpStatus error too, which plainMeaning would word as
  // an ordinary HTTP failure.
  if (pinRefused(err)) {
    // pinRefused accepts two kinds, so Other here means the note of an earlier refusal.
    return err.kind() == ErrorKind::Other
               ? "the terminal refused the PIN earlier today: check [API] PINCode (the agent "
                 "tries again when config.ini is saved)"
               : "the terminal refuses the PIN: check [API] PINCode";
  }
  if (platform::http::saysNameNotFound(err)) {
    auto url = platform::parseUrl(config.Endpoint);
    return "the terminal's name " + (url ? url->host : config.Endpoint) +
           " is not found: check [API] Endpoint";
  }
  if (platform::http::saysSecureChannelFailed(err)) {
    return "the secure connection to the terminal at " + terminalAddress(config) +
           " fails (TLS): check the terminal's certificate";
  }
  return plainMeaning(err, terminalAddress(config));
}

}  // namespace zrn
