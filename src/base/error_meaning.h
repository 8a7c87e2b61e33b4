// What a failure means for a sale, decided in one place.
//
// Every decision that matters for a sale reads the failure's kind (and, for
// an answer with an error status, the status) through the table in
// error_meaning.cpp: may the terminal have signed the invoice, is the
// failure the terminal's for the moment (the file waits) or the sale's own.
// The one rule that reads the message text is the retry rule, which is
// specified in words; see isRetryableError.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zrn {

// True when, after a submission that failed so, the terminal certainly
// holds no signed invoice: it answered with a refusal, or nothing was sent.
// After any other failure (a time-out, a cancellation, a dropped
// connection, an answer that could not be read) the outcome is unknown.
bool refusedForCertain(const Error& err);

// True when a submission refused for certain failed for the terminal's sake
// (it cannot be reached, it is failing, it refuses the token or the route),
// so that the file may wait for the terminal instead of going to the error
// folder. The sale's own refusals (4xx other than 401 and 403, a body that
// cannot be encoded) and unknown outcomes do not.
bool submissionRefusedForTheTerminalsSake(const Error& err);

// True when a look-up in the terminal's journal failed for the terminal's
// sake for the moment (away, busy, restarting, asking for the PIN): the
// file waits and the journal is asked again. A refusal of the look-up
// itself (401 for the token, 403, a request that cannot be built) needs a
// person.
bool lookupFailedForTheMoment(const Error& err);

// The retry rule of a submission, in words: another attempt may help when
// the text names "HTTP 5", "connection refused" or "network unreachable";
// "HTTP 4", "timeout" and "deadline exceeded" win over those.
bool isRetryableError(const Error& err);

// The failure of a request to the terminal at `address` ("host:port") in
// plain words for a person, from its kind and, for an answer with an error
// status, the status: "the terminal does not answer at 127.0.0.1:3566",
// "the terminal refuses the token: check [API] BearerToken". The words that
// only the message tells apart (an unknown name, the secure channel, a
// refused PIN) are added above this layer (terminal/plain_words.h).
std::string plainMeaning(const Error& err, std::string_view address);

}  // namespace zrn
