// The failures of requests to the terminal in plain words for the shop's
// people (the hold's reason on the page and in status.json), beside the
// failure's own text, which stays as it is for the log and for support.
// Pure; thread-safe.
#pragma once

#include <string>

#include "base/error.h"
#include "core/config.h"

namespace zrn {

// The terminal's address as [API] Endpoint names it, "host:port" (the
// Endpoint itself when it cannot be read as an address).
std::string terminalAddress(const Config& config);

// `err`, a failed request to the terminal of `config` (or a failure with
// such a cause), in plain words: plainMeaning of base/error_meaning.h, with
// the cases its kind does not tell apart worded on their own: a host name
// that does not resolve, a secure channel that failed, a PIN the terminal
// refused.
std::string plainWords(const Error& err, const Config& config);

}  // namespace zrn
